/*
 * Checks how sound passes between a device's buffers and the 48 kHz mono float FIFOs, with no
 * sound server involved. The tests build on each other: single sample conversions first, then the
 * resampler, then whole capture and playback callbacks that convert, mix or spread channels and
 * resample on the way into or out of a `SampleFifo`. Resampled output is judged against
 * `interpolated`, a separate model of linear interpolation. Invalid channel counts, rates, steps
 * and formats must give no capture samples, or silence on playback that leaves the queue as it
 * was.
 */
#include "core/calls/device/stream_callbacks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace corvane::calls::device {
namespace {

using ::audio::InputBuffer;
using ::audio::OutputBuffer;
using ::audio::SampleFormat;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// `as_bytes` gives a view of the vector's storage, not a copy, so a vector with samples has to
// outlive every use of the buffer. The tables below therefore name their vectors before the cases
// that refer to them.
template <class T>
InputBuffer input(SampleFormat format, const std::vector<T>& samples) {
  return {format, std::as_bytes(std::span(samples))};
}

// The writable view lets a callback write straight into `samples`, which the test then reads back
// as device output.
template <class T>
OutputBuffer output(SampleFormat format, std::vector<T>& samples) {
  return {format, std::as_writable_bytes(std::span(samples))};
}

TEST(SampleConversion, FromDevice) {
  struct Case {
    const char* name;
    float got;
    float want;
  };
  // Exact equality works because the divisors are powers of two. u16 is centred on 32,768: 49,152
  // − 32,768 = 16,384, and 16,384 / 32,768 = 0.5. The top i32 value, 2^31 − 1, has no exact float
  // and becomes 2^31, hence 1.0 where i16 stays just below it.
  const Case cases[] = {
      {"i16 0", sample_from_i16(0), 0.0f},
      {"i16 min", sample_from_i16(-32'768), -1.0f},
      {"i16 max", sample_from_i16(32'767), 32'767.0f / 32'768.0f},
      {"i16 half", sample_from_i16(16'384), 0.5f},
      {"i16 -1", sample_from_i16(-1), -1.0f / 32'768.0f},
      {"i32 0", sample_from_i32(0), 0.0f},
      {"i32 min", sample_from_i32(std::numeric_limits<std::int32_t>::min()), -1.0f},
      {"i32 half", sample_from_i32(1 << 30), 0.5f},
      {"i32 max", sample_from_i32(std::numeric_limits<std::int32_t>::max()), 1.0f},  // rounds
      {"u16 mid", sample_from_u16(32'768), 0.0f},
      {"u16 0", sample_from_u16(0), -1.0f},
      {"u16 max", sample_from_u16(65'535), 32'767.0f / 32'768.0f},
      {"u16 three quarters", sample_from_u16(49'152), 0.5f},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SampleConversion, ToDevice) {
  constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
  struct Case {
    float sample;
    std::int16_t i16;
    std::uint16_t u16;
    std::int32_t i32;
  };
  // u16 is the i16 result plus 32,768, so NaN and both zeros land on the midpoint. Truncation
  // shows in the last row: 0.9999 × 32,768 is about 32,764.7 and gives 32,764, while i32 is wide
  // enough to hold the float's scaled value exactly. Values beyond full scale, infinities
  // included, must clamp, since converting an out-of-range float to an integer is undefined in
  // C++.
  const Case cases[] = {
      {0.0f, 0, 32'768, 0},
      {-0.0f, 0, 32'768, 0},
      {0.5f, 16'384, 49'152, 1 << 30},
      {-0.5f, -16'384, 16'384, -(1 << 30)},
      {1.0f, 32'767, 65'535, i32_max},  // full scale clamps to the top value
      {-1.0f, -32'768, 0, i32_min},
      {3.0f, 32'767, 65'535, i32_max},
      {-3.0f, -32'768, 0, i32_min},
      {inf, 32'767, 65'535, i32_max},
      {-inf, -32'768, 0, i32_min},
      {nan, 0, 32'768, 0},
      {1.0f / 32'768.0f, 1, 32'769, 1 << 16},
      {0.9999f, 32'764, 65'532, 2'147'268'864},  // truncated toward zero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sample_to_i16(c.sample), c.i16) << c.sample;
    EXPECT_EQ(sample_to_u16(c.sample), c.u16) << c.sample;
    EXPECT_EQ(sample_to_i32(c.sample), c.i32) << c.sample;
  }
}

// The value of `mono` at fractional input time t by linear interpolation, with the sample
// before the first being 0 (the resampler's initial "last").
double interpolated(const std::vector<float>& mono, double t) {
  // `floor`, not a cast, because t starts at −1. For t = −0.08125 it gives k = −1 and frac =
  // 0.91875, a point between the initial 0 and the first sample; a cast would give k = 0 and a
  // negative fraction.
  const double k = std::floor(t);
  const double frac = t - k;
  // `mono.at` throws when asked for a sample past the end, so a resampler that runs too far ahead
  // fails the test instead of being compared with stray memory.
  const auto at = [&](double i) {
    return i < 0 ? 0.0 : static_cast<double>(mono.at(static_cast<std::size_t>(i)));
  };
  // Rounding may put the last output a hair past its input, where the two sides agree anyway.
  if (k + 1 >= static_cast<double>(mono.size())) return at(k);
  return at(k) + frac * (at(k + 1) - at(k));
}

// Output j stands at input time j × step − 1 (the first output is the initial last sample),
// however the input is split into calls.
TEST(Resample, InterpolatesAcrossCalls) {
  struct Case {
    const char* name;
    double step;
    std::vector<std::size_t> calls;
  };
  // The step is input rate over output rate, so below 1 it adds samples and above 1 it drops some.
  // The uneven splits, one of them a single sample, catch position or last-sample state that is
  // lost between calls.
  const std::vector<Case> cases = {
      {"44.1 kHz microphone", 44'100.0 / 48'000.0, {441, 441, 441, 441, 441}},
      {"44.1 kHz speakers", 48'000.0 / 44'100.0, {480, 480, 480, 480}},
      {"16 kHz microphone", 16'000.0 / 48'000.0, {160, 1, 159, 320}},
      {"96 kHz microphone", 96'000.0 / 48'000.0, {7, 960, 33}},
      {"8 kHz speakers", 48'000.0 / 8'000.0, {480, 480, 480}},
  };
  for (const Case& c : cases) {
    std::size_t total = 0;
    for (std::size_t n : c.calls) total += n;
    std::vector<float> in(total);
    for (std::size_t i = 0; i < total; ++i) in[i] = std::sin(static_cast<float>(i) * 0.07f);

    // Each direction needs a resampler of its own, since a resampler carries its state from call
    // to call. Fed the same pieces, both must give bit-identical samples, so the check against the
    // model below covers playback too.
    Resampler a{c.step};
    Resampler b{c.step};
    std::vector<float> captured;
    std::deque<float> played;
    std::size_t from = 0;
    for (std::size_t n : c.calls) {
      capture_resample(a, std::span(in).subspan(from, n), captured);
      playback_resample(b, std::span(in).subspan(from, n), played);
      from += n;
    }
    EXPECT_EQ(captured, std::vector<float>(played.begin(), played.end())) << c.name;
    // About total / step samples; the last input's emissions wait for the next one.
    EXPECT_NEAR(static_cast<double>(captured.size()), static_cast<double>(total) / c.step, 1.0)
        << c.name;
    // With the 44.1 kHz microphone's step of 0.91875, outputs 0, 1 and 2 stand at input times −1,
    // −0.08125 and 0.8375.
    for (std::size_t j = 0; j < captured.size(); ++j) {
      ASSERT_NEAR(captured[j], interpolated(in, static_cast<double>(j) * c.step - 1.0), 1e-5)
          << c.name << ", output " << j;
    }
  }
}

TEST(Resample, OddStepsPassOrGiveNothing) {
  const std::vector<float> in = {0.5f, -0.25f, 1.0f};
  struct Case {
    const char* name;
    double step;
    std::vector<float> out;
  };
  // Outputs spaced by zero or a negative step would never get past the current input sample, so
  // such steps must give nothing rather than loop.
  const std::vector<Case> cases = {
      {"exactly 48 kHz", 1.0, in},  // no one-sample delay
      {"zero", 0.0, {}},
      {"negative", -1.0, {}},
      {"not a number", std::nan(""), {}},
      {"infinite", std::numeric_limits<double>::infinity(), {}},
  };
  // The second call with the same resampler shows that a step of 1 joins two buffers without a gap
  // or an extra sample, and that an odd step stays silent; hence `want` is the expected output
  // twice over.
  for (const Case& c : cases) {
    Resampler r{c.step};
    std::vector<float> out;
    capture_resample(r, in, out);
    capture_resample(r, in, out);
    std::vector<float> want = c.out;
    want.insert(want.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(out, want) << c.name;
  }
}

// The sample format conversion, channel mix and resampling of one capture buffer, as the
// device layer would call it.
TEST(CaptureCallback, MixesConvertsAndAppends) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    InputBuffer buffer;
    std::vector<float> fifo;
  };
  const std::vector<std::int16_t> i16 = {16'384, 0, -32'768, -16'384, 8'192};  // last: partial
  const std::vector<std::int32_t> i32 = {1 << 30, -(1 << 30), 1 << 29};
  const std::vector<std::uint16_t> u16 = {32'768, 49'152};
  const std::vector<float> f32 = {0.5f, 0.25f, -1.0f};
  const std::vector<std::uint8_t> u8 = {1, 2, 3, 4};
  // Frames are averaged over their channels. i16 stereo gives (0.5 + 0) / 2 = 0.25 and (−1 − 0.5)
  // / 2 = −0.75, and the lone fifth sample is dropped. The i32 triple gives (0.5 − 0.5 + 0.25) /
  // 3.
  const std::vector<Case> cases = {
      {"i16 stereo", 2, input(SampleFormat::i16, i16), {0.25f, -0.75f}},
      {"i32 mono", 1, input(SampleFormat::i32, i32), {0.5f, -0.5f, 0.25f}},
      {"i32 triple", 3, input(SampleFormat::i32, i32), {0.25f / 3.0f}},
      {"u16 mono", 1, input(SampleFormat::u16, u16), {0.0f, 0.5f}},
      {"f32 mono", 1, input(SampleFormat::f32, f32), f32},
      {"f32 stereo, partial frame ignored", 2, input(SampleFormat::f32, f32), {0.375f}},
      {"no channels", 0, input(SampleFormat::f32, f32), {}},
      {"a format no stream carries", 1, input(SampleFormat::u8, u8), {}},
      {"empty", 2, input(SampleFormat::i16, std::vector<std::int16_t>{}), {}},
  };
  for (const Case& c : cases) {
    auto fifo = std::make_shared<SampleFifo>(capture_fifo_target);
    // A step of 1 keeps the resampler's one-sample delay out of the results, so they show
    // conversion and mixing alone.
    CaptureCallbackState state{fifo, c.channels, Resampler{1.0}};
    capture_callback(state, c.buffer);
    EXPECT_EQ(fifo->take_all(), c.fifo) << c.name;
    // Capture must leave the FIFO's target alone, unlike playback, which raises it to suit the
    // device's buffer.
    EXPECT_EQ(fifo->target(), capture_fifo_target) << c.name;
  }
}

// A 44.1 kHz stereo microphone in 441-frame buffers: 480 samples a buffer, give or take one,
// each between the neighbouring channel averages.
TEST(CaptureCallback, FortyFourPointOneKilohertzStereo) {
  auto fifo = std::make_shared<SampleFifo>(capture_fifo_target);
  auto callback = make_capture_callback(fifo, 2, 44'100);
  std::vector<float> mono;
  std::vector<float> got;
  std::size_t frames = 0;
  for (int b = 0; b < 100; ++b) {
    std::vector<std::int16_t> buffer;
    for (int f = 0; f < 441; ++f, ++frames) {
      // The channels differ in amplitude and frequency, so a mix that used just one of them would
      // not match the average. `frames` runs on across buffers, which keeps both waves continuous
      // at the seams.
      const auto left = static_cast<std::int16_t>(std::lround(9'000 * std::sin(frames * 0.05)));
      const auto right = static_cast<std::int16_t>(std::lround(5'000 * std::cos(frames * 0.031)));
      buffer.push_back(left);
      buffer.push_back(right);
      mono.push_back((sample_from_i16(left) + sample_from_i16(right)) / 2.0f);
    }
    callback(input(SampleFormat::i16, buffer));
    const std::vector<float> out = fifo->take_all();
    // 441 / 0.91875 is exactly 480; the margin of one allows for rounding in the fractional
    // position at a buffer's end.
    ASSERT_GE(out.size(), 479u) << "buffer " << b;
    ASSERT_LE(out.size(), 481u) << "buffer " << b;
    got.insert(got.end(), out.begin(), out.end());
  }
  EXPECT_NEAR(static_cast<double>(got.size()), 48'000.0, 1.0);  // a second of audio
  const double step = 44'100.0 / 48'000.0;
  for (std::size_t j = 0; j < got.size(); ++j) {
    ASSERT_NEAR(got[j], interpolated(mono, static_cast<double>(j) * step - 1.0), 1e-5)
        << "output " << j;
  }
}

TEST(CaptureCallback, FortyEightKilohertzIsNotResampled) {
  auto fifo = std::make_shared<SampleFifo>(capture_fifo_target);
  auto callback = make_capture_callback(fifo, 1, 48'000);
  std::vector<float> sent;
  for (int b = 0; b < 5; ++b) {
    std::vector<float> buffer(480);
    for (float& s : buffer) {
      // `sent.size()` serves as the running sample number, so the wave goes on from buffer to
      // buffer and the exact comparison at the end would show a delay of even one sample.
      s = std::sin(static_cast<float>(sent.size()) * 0.3f);
      sent.push_back(s);
    }
    callback(input(SampleFormat::f32, buffer));
  }
  EXPECT_EQ(fifo->take_all(), sent);
}

TEST(CaptureCallback, ZeroRateGivesNothing) {
  auto fifo = std::make_shared<SampleFifo>(capture_fifo_target);
  auto callback = make_capture_callback(fifo, 2, 0);
  // 441 stereo frames; at rate 0 the step, rate / 48,000, is 0.
  const std::vector<float> buffer(882, 0.5f);
  callback(input(SampleFormat::f32, buffer));
  EXPECT_EQ(fifo->size(), 0u);
}

// A speakers callback that asks for more than the FIFO gives plays what there is on every
// channel and zeros after it.
TEST(PlaybackCallback, WritesEveryChannelThenSilence) {
  auto fifo = std::make_shared<SampleFifo>(playback_fifo_target);
  PlaybackCallbackState state{{}, fifo, 2, Resampler{1.0}, 48'000};
  std::vector<float> first(2 * 480);
  // The FIFO is still empty, so this call gives silence, but it sets the target to 40 ms plus one
  // buffer: 1,920 + 480. The 2,500 samples pushed next are enough to reach it and start playback.
  playback_callback(state, output(SampleFormat::f32, first));  // raises the target to 2,400
  EXPECT_EQ(first, std::vector<float>(2 * 480, 0.0f));

  std::vector<float> sent(2'500);
  // Each sample has its own value, exact in a float, so a skipped or repeated one shows up at its
  // index.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<float>(i) / 4'096.0f;
  fifo->push(sent);
  playback_callback(state, output(SampleFormat::f32, first));
  for (std::size_t f = 0; f < 480; ++f) {
    ASSERT_EQ(first[2 * f], sent[f]) << f;
    ASSERT_EQ(first[2 * f + 1], sent[f]) << f;
  }

  // 4,000 frames: four blocks are left (1,920 samples), then the queue runs dry.
  std::vector<std::int16_t> big(2 * 4'000, 7);
  playback_callback(state, output(SampleFormat::i16, big));
  for (std::size_t f = 0; f < 4'000; ++f) {
    // The previous call took the first 480 samples, hence the offset. Zeros are wanted after frame
    // 1,920, and the buffer's initial 7s prove that they are really written.
    const std::int16_t want = f < 1'920 ? sample_to_i16(sent[480 + f]) : 0;
    ASSERT_EQ(big[2 * f], want) << f;
    ASSERT_EQ(big[2 * f + 1], want) << f;
  }
  EXPECT_FALSE(fifo->primed());
  // 2,500 − 480 − 1,920 = 100: less than a block of 480, so it stays queued instead of being
  // played in part.
  EXPECT_EQ(fifo->size(), 100u);
}

TEST(PlaybackCallback, FortyFourPointOneKilohertzSpeakers) {
  auto fifo = std::make_shared<SampleFifo>(playback_fifo_target);
  auto callback = make_playback_callback(fifo, 1, 44'100);
  std::vector<float> sent(48'000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = std::sin(static_cast<float>(i) * 0.02f);
  // The engine's pace: 480 samples per 10 ms buffer, after a start of 40 ms + one buffer.
  const auto write = [&](std::size_t from, std::size_t n) {
    fifo->push(std::span(sent).subspan(from, n));
  };
  // Each 441-frame buffer uses 441 × 48,000 / 44,100 = 480 samples, just what the loop adds before
  // each call, so this head start is never used up and no silence breaks the comparison.
  write(0, 2'400);
  std::vector<float> got;
  for (std::size_t b = 0; b < 90; ++b) {
    write(2'400 + b * 480, 480);
    // 9.0 lies outside the sine's range, so a frame the callback left unwritten fails the check.
    std::vector<float> buffer(441, 9.0f);
    callback(output(SampleFormat::f32, buffer));
    got.insert(got.end(), buffer.begin(), buffer.end());
  }
  const double step = 48'000.0 / 44'100.0;
  for (std::size_t j = 0; j < got.size(); ++j) {
    ASSERT_NEAR(got[j], interpolated(sent, static_cast<double>(j) * step - 1.0), 1e-5) << j;
  }
}

TEST(PlaybackCallback, NonsenseGivesSilence) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::uint32_t rate;
    double step;
  };
  const Case cases[] = {
      {"no channels", 0, 48'000, 1.0},
      {"rate 0", 2, 0, 1.0},
      {"step 0", 2, 48'000, 0.0},
  };
  for (const Case& c : cases) {
    auto fifo = std::make_shared<SampleFifo>(playback_fifo_target);
    // A full queue of 0.5 rules out silence for want of data, and its unchanged size shows that
    // nothing was taken.
    fifo->push(std::vector<float>(10'000, 0.5f));
    PlaybackCallbackState state{{}, fifo, c.channels, Resampler{c.step}, c.rate};
    std::vector<std::uint16_t> u16(960, 1);
    playback_callback(state, output(SampleFormat::u16, u16));
    // Silence in u16 is the midpoint 32,768, not 0, and it must fill the whole buffer even when
    // the channel count is 0 and no frames can be counted.
    EXPECT_EQ(u16, std::vector<std::uint16_t>(960, 32'768)) << c.name;
    std::vector<float> f32(960, 1.0f);
    playback_callback(state, output(SampleFormat::f32, f32));
    EXPECT_EQ(f32, std::vector<float>(960, 0.0f)) << c.name;
    EXPECT_EQ(fifo->size(), 10'000u) << c.name;
  }
  // A format no stream carries is zeroed and drains nothing.
  auto fifo = std::make_shared<SampleFifo>(playback_fifo_target);
  fifo->push(std::vector<float>(10'000, 0.5f));
  auto callback = make_playback_callback(fifo, 2, 48'000);
  std::vector<std::uint8_t> bytes(64, 0xab);
  callback(output(SampleFormat::i24, bytes));
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(64, 0));
  EXPECT_EQ(fifo->size(), 10'000u);
}

TEST(StreamErrorCallback, NamesTheDirection) {
  for (const bool input : {true, false}) {
    // Each capture has to be closed by `GetCapturedStderr` before the next begins, so both sit
    // inside the loop and each direction is compared with its own output.
    testing::internal::CaptureStderr();
    stream_error_callback(input)("the device went away");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              input ? "microphone: the device went away\n" : "speakers: the device went away\n");
  }
}

}  // namespace
}  // namespace corvane::calls::device
