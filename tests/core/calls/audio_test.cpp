#include "core/calls/audio.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/error_of.h"

namespace corvane::calls::audio {
namespace {

using test::error_of;
using Frame = std::array<float, frame_samples>;

// ---- Jitter queue ------------------------------------------------------------------------

// One step of a case: push `sequence` with the packet text `text`, or pop and expect `text`
// ("missing", "nothing" or the text of the packet).
struct Step {
  bool push;
  std::uint16_t sequence;
  const char* text;
};
Step push(std::uint16_t sequence, const char* text) { return {true, sequence, text}; }
Step pop(const char* expect) { return {false, 0, expect}; }

Bytes packet_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string popped_text(const Popped& p) {
  switch (p.kind) {
    case Popped::Kind::packet:
      return std::string(p.packet.begin(), p.packet.end());
    case Popped::Kind::missing:
      return "missing";
    case Popped::Kind::nothing:
      return "nothing";
  }
  return "?";
}

std::vector<std::uint64_t> stored_numbers(const JitterQueue& q) {
  std::vector<std::uint64_t> out;
  for (const auto& [n, packet] : q.packets) out.push_back(n);
  return out;
}

std::vector<Step> push_range(std::uint16_t from, std::uint16_t to) {
  std::vector<Step> steps;
  for (std::uint16_t s = from; s <= to; ++s) steps.push_back(push(s, "p"));
  return steps;
}

TEST(JitterQueue, EdgeCases) {
  constexpr std::uint64_t w = 65'536;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The queue afterwards.
    std::vector<std::uint64_t> stored;
    std::optional<std::uint64_t> next_expected;
    std::optional<std::uint64_t> highest;
    bool started;
  };
  std::vector<std::uint64_t> trimmed;
  for (std::uint64_t s = 9; s <= 30; ++s) trimmed.push_back(w + s);
  std::vector<Step> trim_steps = push_range(1, 30);
  trim_steps.push_back(push(8, "late"));

  const Case cases[] = {
      {"the first packet is one wrap up; one just before it goes one wrap lower",
       {push(5, "5"), push(65'535, "65535")},
       {65'535, w + 5},
       std::nullopt,
       w + 5,
       false},
      {"across the wrap the upper candidate is nearest and the new highest",
       {push(65'535, "a"), push(0, "b")},
       {2 * w - 1, 2 * w},
       std::nullopt,
       2 * w,
       false},
      {"a tie of the middle and upper candidates goes to the middle one",
       {push(40'000, "a"), push(7'232, "b")},  // highest 105,536
       {72'768, 105'536},
       std::nullopt,
       105'536,
       false},
      {"a tie of the lower and middle candidates goes to the lower one",
       {push(10'000, "a"), push(42'768, "b")},  // highest 75,536
       {42'768, 75'536},
       std::nullopt,
       75'536,
       false},
      {"nothing until three packets are held, then the lowest first",
       {push(2, "2"), pop("nothing"), push(3, "3"), pop("nothing"), push(1, "1"), pop("1")},
       {w + 2, w + 3},
       w + 2,
       w + 3,
       true},
      {"a gap is concealed in its turn, and a dry queue stops",
       {push(10, "10"), push(11, "11"), push(13, "13"), pop("10"), pop("11"), pop("missing"),
        pop("13"), pop("nothing")},
       {},
       w + 14,
       w + 13,
       false},
      {"reordered arrivals play in order",
       {push(12, "12"), push(10, "10"), push(11, "11"), pop("10"), pop("11"), pop("12")},
       {},
       w + 13,
       w + 12,
       true},
      {"a late packet is dropped and a duplicate replaces the stored one",
       {push(10, "10"), push(11, "11"), push(12, "12"), pop("10"), push(9, "9"), push(10, "10"),
        push(12, "12 again"), pop("11"), pop("12 again")},
       {},
       w + 13,
       w + 12,
       true},
      {"without pops the 22 newest are kept and anything older is refused", trim_steps, trimmed,
       w + 9, w + 30, false},
      {"a stopped queue still refuses what it has played, and restarts at its lowest",
       {push(10, "10"), push(11, "11"), push(12, "12"), pop("10"), pop("11"), pop("12"),
        pop("nothing"), push(11, "old"), push(20, "20"), push(21, "21"), pop("nothing"),
        push(22, "22"), pop("20")},
       {w + 21, w + 22},
       w + 21,
       w + 22,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterQueue q;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.push)
        jitter_push(q, step.sequence, packet_of(step.text));
      else
        EXPECT_EQ(popped_text(jitter_pop(q)), step.text);
      EXPECT_LE(q.packets.size(), max_held(q.depth));
    }
    EXPECT_EQ(stored_numbers(q), c.stored);
    EXPECT_EQ(q.next_expected, c.next_expected);
    EXPECT_EQ(q.highest, c.highest);
    EXPECT_EQ(q.started, c.started);
    EXPECT_EQ(q.depth, 3u);
  }
}

// A stream of one packet per tick, pushed in the pattern `arrivals` gives (how many packets
// arrive before each tick's pop), popped once per tick. Answers the packets held before each
// pop and how many sequence numbers were never played.
struct Played {
  std::vector<std::size_t> held;
  std::size_t skipped = 0;
};
Played play_stream(const std::vector<std::size_t>& arrivals) {
  JitterQueue q;
  Played out;
  std::uint16_t next = 0;
  std::vector<std::uint16_t> played;
  for (std::size_t n : arrivals) {
    for (std::size_t i = 0; i < n; ++i, ++next)
      jitter_push(q, next, packet_of(std::to_string(next)));
    out.held.push_back(q.packets.size());
    const Popped p = jitter_pop(q);
    if (p.kind == Popped::Kind::packet)
      played.push_back(static_cast<std::uint16_t>(std::stoi(popped_text(p))));
  }
  for (std::size_t i = 1; i < played.size(); ++i) {
    EXPECT_GT(played[i], played[i - 1]) << "out of order at pop " << i;
    out.skipped += played[i] - played[i - 1] - 1;
  }
  return out;
}

// A receiver stalled for 200 ms gets ten packets at once; the queue gives that delay back a
// frame a second instead of keeping it for the rest of the call.
TEST(JitterQueue, GivesBackTheDelayOfAStall) {
  std::vector<std::size_t> arrivals(100, 1);
  arrivals.push_back(11);  // ten ticks without a pop, then everything they brought
  arrivals.insert(arrivals.end(), 1000, 1);
  const Played p = play_stream(arrivals);
  EXPECT_GE(p.held[100], 12u);
  // Down to no more than depth + 1 within 20 s, and no skipping below that.
  for (std::size_t i = 100 + 600; i < p.held.size(); ++i) ASSERT_LE(p.held[i], 4u) << i;
  EXPECT_GE(p.held.back(), 3u);
  EXPECT_GE(p.skipped, 8u);
  EXPECT_LE(p.skipped, 10u);
}

// Ordinary arrival jitter never costs a frame: packets arriving in pairs, or in threes after a
// gap, raise the queue above depth + 1 for a pop now and then, never for a second on end.
TEST(JitterQueue, OrdinaryJitterSkipsNothing) {
  const std::vector<std::vector<std::size_t>> patterns = {{1}, {2, 0}, {3, 0, 0}, {0, 2, 1}};
  for (const auto& pattern : patterns) {
    std::vector<std::size_t> arrivals;
    for (int i = 0; i < 500; ++i) arrivals.insert(arrivals.end(), pattern.begin(), pattern.end());
    EXPECT_EQ(play_stream(arrivals).skipped, 0u) << pattern.size();
  }
}

// ---- Codec -------------------------------------------------------------------------------

constexpr float sentinel = 7.0f;

Frame sine(std::size_t index, float amplitude = 0.5f, float hz = 440.0f) {
  Frame f;
  for (std::size_t i = 0; i < frame_samples; ++i) {
    const double t = static_cast<double>(index * frame_samples + i) / sample_rate;
    f[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * t));
  }
  return f;
}

double energy(std::span<const float> samples) {
  double e = 0;
  for (float s : samples) e += static_cast<double>(s) * s;
  return e;
}

Frame filled(float value) {
  Frame f;
  f.fill(value);
  return f;
}

// Whatever goes in, a packet fits in 400 bytes and decodes to one whole frame.
TEST(OpusCodec, EveryFrameFitsAPacket) {
  std::uint32_t noise_state = 1;
  auto noise = [&] {
    Frame f;
    for (float& s : f) {
      noise_state = noise_state * 1'664'525u + 1'013'904'223u;
      s = static_cast<float>(noise_state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return f;
  };
  Frame square;
  for (std::size_t i = 0; i < frame_samples; ++i) square[i] = (i / 24) % 2 ? 4.0f : -4.0f;
  struct Case {
    const char* name;
    Frame frame;
  };
  const Case cases[] = {
      {"silence", filled(0.0f)},
      {"a tone", sine(0)},
      {"full-scale noise", noise()},
      {"a square wave far beyond full scale", square},
  };
  Encoder encoder = encoder_new();
  Decoder decoder = decoder_new();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 5; ++i) {
      const Bytes packet = encode(encoder, c.frame);
      EXPECT_GT(packet.size(), 0u);
      EXPECT_LE(packet.size(), max_packet_size);
      Frame out = filled(sentinel);
      decode(decoder, packet, out);
      for (float s : out) ASSERT_TRUE(std::isfinite(s) && s != sentinel);
    }
  }
}

TEST(OpusCodec, ToneSurvivesTheRoundTrip) {
  Encoder encoder = encoder_new();
  Decoder decoder = decoder_new();
  double in = 0, out = 0;
  for (std::size_t i = 0; i < 50; ++i) {
    const Frame frame = sine(i);
    Frame decoded = filled(sentinel);
    decode(decoder, encode(encoder, frame), decoded);
    // The first frames carry the codec's start-up; the tone is steady after them.
    if (i >= 10) {
      in += energy(frame);
      out += energy(decoded);
    }
  }
  EXPECT_GT(out, 0.7 * in);
  EXPECT_LT(out, 1.3 * in);
}

// A 10 ms packet of a 440 Hz tone made by libopus (VOIP, 32 kbit/s, the sixth packet of a
// run), for a packet shorter than the 20 ms frame.
const Bytes ten_ms_packet = {0x70, 0xa0, 0xe2, 0x2e, 0xce, 0x7b, 0x84, 0x0f, 0x80, 0xc2, 0xb9,
                             0xd2, 0xaa, 0x4b, 0xee, 0xb6, 0x43, 0xfc, 0x5b, 0x13, 0xa1, 0xff,
                             0xb4, 0x72, 0xd1, 0xb1, 0x27, 0xe7, 0x16, 0x85, 0x74, 0xc0, 0x99,
                             0x76, 0xe1, 0xb3, 0x12, 0x3a, 0x25, 0x40, 0x6f, 0x5e, 0x56, 0x7b,
                             0x91, 0x2e, 0x50, 0x7a, 0x1a, 0xaf, 0x4b};

TEST(OpusCodec, ShortPacketIsPaddedWithSilence) {
  Decoder decoder = decoder_new();
  Frame out = filled(sentinel);
  decode(decoder, ten_ms_packet, out);
  const std::span<const float> samples(out);
  EXPECT_GT(energy(samples.first(480)), 0.5);
  for (std::size_t i = 0; i < 480; ++i) ASSERT_NE(samples[i], sentinel) << i;
  for (std::size_t i = 480; i < frame_samples; ++i) ASSERT_EQ(samples[i], 0.0f) << i;
}

// No packet and an empty one both conceal a whole frame; after a tone the concealment
// carries it on rather than falling silent.
TEST(OpusCodec, MissingPacketIsConcealed) {
  const std::optional<std::span<const std::uint8_t>> none;
  const Bytes empty;
  for (const auto& packet : {none, std::optional<std::span<const std::uint8_t>>(empty)}) {
    SCOPED_TRACE(packet ? "an empty packet" : "no packet");
    Encoder encoder = encoder_new();
    Decoder decoder = decoder_new();
    Frame out = filled(sentinel);
    decode(decoder, packet, out);
    for (float s : out) ASSERT_TRUE(std::isfinite(s) && s != sentinel);
    for (std::size_t i = 0; i < 10; ++i) decode(decoder, encode(encoder, sine(i)), out);
    out = filled(sentinel);
    decode(decoder, packet, out);
    for (float s : out) ASSERT_TRUE(std::isfinite(s) && s != sentinel);
    EXPECT_GT(energy(out), 1.0);
  }
}

TEST(OpusCodec, BadPacketsRefusedLeavingTheOutput) {
  struct Case {
    const char* name;
    Bytes packet;
    const char* error;
  };
  const Case cases[] = {
      {"code 3 with no frames", {0x03, 0x00}, "opus decode: InvalidPacket"},
      {"code 1 with an odd length", {0x01, 0x00}, "opus decode: InvalidPacket"},
      {"code 3 with more frames than bytes", {0x03, 0x05, 0x01}, "opus decode: InvalidPacket"},
      {"a 60 ms packet, longer than a frame", {0x18}, "opus decode: BufferTooSmall"},
  };
  Decoder decoder = decoder_new();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame out = filled(sentinel);
    EXPECT_EQ(error_of([&] { decode(decoder, c.packet, out); }), c.error);
    EXPECT_EQ(out, filled(sentinel));
  }
}

}  // namespace
}  // namespace corvane::calls::audio
