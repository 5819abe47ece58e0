#include "audio/echo_canceller.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <numbers>

namespace audio {
namespace {

using Block = std::array<float, echo_block_samples>;

// A far-end talker stand-in: a harmonic tone whose pitch glides between 110 and 260 Hz, in
// syllables of changing loudness, with a pause after every 1.2 s "word", plus a little
// low-pass noise. The pauses matter: without them the module takes the echo for the room's
// noise floor and fills its output with comfort noise at that level. The pseudo-random parts
// are seeded, so every run sees the same signal.
class FarEnd {
 public:
  Block next() {
    Block block{};
    for (float& sample : block) {
      const double t = static_cast<double>(n_++) / echo_sample_rate;
      const double pitch = 185.0 + 75.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
      phase_ += 2 * std::numbers::pi * pitch / echo_sample_rate;
      double voiced = 0;
      for (int h = 1; h <= 8; ++h) voiced += std::sin(h * phase_) / h;
      const double syllable = std::sin(std::numbers::pi * 4.3 * t);
      const double word = std::fmod(t, 1.7) < 1.2 ? 1.0 : 0.0;
      const double envelope = word * (0.15 + 0.85 * syllable * syllable);
      noise_ = 0.8 * noise_ + 0.2 * white();
      sample = static_cast<float>(envelope * (0.12 * voiced + 0.03 * noise_));
    }
    return block;
  }

 private:
  double white() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 53) * 2 - 1;
  }
  std::uint64_t n_ = 0;
  double phase_ = 0;
  double noise_ = 0;
  std::uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

// The room: the speaker signal delayed and halved, plus two weaker reflections 0.5 and
// 1.25 ms later.
class EchoPath {
 public:
  explicit EchoPath(std::size_t delay_samples)
      : delay_(delay_samples), line_(delay_samples + 61, 0.0f) {}
  float next(float played) {
    line_.push_back(played);
    line_.pop_front();
    return 0.5f * ago(delay_) + 0.15f * ago(delay_ + 24) + 0.05f * ago(delay_ + 60);
  }

 private:
  // The sample played `samples` before the newest one.
  float ago(std::size_t samples) const { return line_[line_.size() - 1 - samples]; }
  std::size_t delay_;
  std::deque<float> line_;
};

struct Erle {
  double capture_energy = 0;
  double output_energy = 0;
  double db() const { return 10 * std::log10(capture_energy / output_energy); }
};

// Runs `seconds` of a call through `canceller`, the capture being the far end's echo arriving
// `delay_ms` after the render side saw it, and measures the echo return loss enhancement over
// the last second.
Erle run_echo(EchoCanceller& canceller, int delay_ms, int seconds) {
  FarEnd far_end;
  EchoPath room(static_cast<std::size_t>(delay_ms) * echo_sample_rate / 1000);
  const int blocks = seconds * 100;
  Erle erle;
  bool all_taken = true;
  for (int b = 0; b < blocks; ++b) {
    const Block played = far_end.next();
    all_taken &= canceller.process_render(played);
    Block captured;
    for (std::size_t i = 0; i < captured.size(); ++i) captured[i] = room.next(played[i]);
    Block output = captured;
    all_taken &= canceller.process_capture(output);
    if (b >= blocks - 100) {
      for (std::size_t i = 0; i < captured.size(); ++i) {
        erle.capture_energy += double(captured[i]) * captured[i];
        erle.output_energy += double(output[i]) * output[i];
      }
    }
  }
  EXPECT_TRUE(all_taken) << "the module refused a block";
  return erle;
}

// The module finds the echo's delay itself. Short delays are found within about 3 s of far-end
// speech; 150 ms lies beyond the filter's reach from its starting point and waits for the
// delay estimate to move, which takes up to about 20 s. The run is long enough for both.
TEST(EchoCanceller, RemovesEchoAtCallDelays) {
  constexpr int converge_seconds = 30;
  struct Case {
    int delay_ms;
  };
  for (const Case& c : {Case{20}, Case{60}, Case{150}}) {
    SCOPED_TRACE(testing::Message() << "echo delay " << c.delay_ms << " ms");
    EchoCanceller on;
    const double cancelled = run_echo(on, c.delay_ms, converge_seconds).db();
    EXPECT_GE(cancelled, 25.0);

    EchoCanceller off(false);
    const double passed = run_echo(off, c.delay_ms, converge_seconds).db();
    EXPECT_NEAR(passed, 0.0, 0.5);
    std::printf("echo delay %3d ms: ERLE %.1f dB cancelling, %.1f dB passing\n", c.delay_ms,
                cancelled, passed);
  }
}

// The level meter's canceller never hears a far end: the microphone must come through whole.
TEST(EchoCanceller, NearEndWithoutRenderPassesThrough) {
  EchoCanceller canceller;
  FarEnd talker;  // here the near end
  double in_energy = 0;
  double out_energy = 0;
  for (int b = 0; b < 500; ++b) {
    Block block = talker.next();
    Block output = block;
    ASSERT_TRUE(canceller.process_capture(output));
    if (b < 400) continue;
    for (std::size_t i = 0; i < block.size(); ++i) {
      in_energy += double(block[i]) * block[i];
      out_energy += double(output[i]) * output[i];
    }
  }
  EXPECT_NEAR(10 * std::log10(in_energy / out_energy), 0.0, 1.0);
}

}  // namespace
}  // namespace audio
