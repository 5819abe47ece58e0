#include "core/calls/device/echo.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <numbers>

namespace corvane::calls::device {
namespace {

using Frame = std::array<float, audio::frame_samples>;

// A talker stand-in: a harmonic tone gliding in pitch, in syllables, with a pause after every
// 1.2 s word (the canceller takes echo without pauses for room noise).
class Talker {
 public:
  Frame next() {
    Frame frame{};
    for (float& sample : frame) {
      const double t = static_cast<double>(n_++) / audio::sample_rate;
      const double pitch = 185.0 + 75.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
      phase_ += 2 * std::numbers::pi * pitch / audio::sample_rate;
      double voiced = 0;
      for (int h = 1; h <= 8; ++h) voiced += std::sin(h * phase_) / h;
      const double syllable = std::sin(std::numbers::pi * 4.3 * t);
      const double word = std::fmod(t, 1.7) < 1.2 ? 1.0 : 0.0;
      sample = static_cast<float>(0.12 * word * (0.15 + 0.85 * syllable * syllable) * voiced);
    }
    return frame;
  }

 private:
  std::uint64_t n_ = 0;
  double phase_ = 0;
};

// Frames of a call whose microphone hears the speakers `delay_ms` later at half the level;
// gives the echo return loss enhancement in dB over the last second.
double erle_after(int delay_ms, int seconds) {
  EchoCanceller canceller;
  Talker far_end;
  std::deque<float> air(static_cast<std::size_t>(delay_ms) * audio::sample_rate / 1000, 0.0f);
  const int frames = seconds * 50;
  double captured_energy = 0;
  double output_energy = 0;
  for (int f = 0; f < frames; ++f) {
    const Frame mix = far_end.next();
    echo_feed_render(canceller, mix);
    Frame captured;
    for (std::size_t i = 0; i < mix.size(); ++i) {
      air.push_back(mix[i]);
      captured[i] = 0.5f * air.front();
      air.pop_front();
    }
    Frame output = captured;
    echo_cancel_capture(canceller, output);
    if (f < frames - 50) continue;
    for (std::size_t i = 0; i < mix.size(); ++i) {
      captured_energy += double(captured[i]) * captured[i];
      output_energy += double(output[i]) * output[i];
    }
  }
  return 10 * std::log10(captured_energy / output_energy);
}

// Both sides must hand the frame over as its two blocks in order; a skipped or swapped half
// leaves the canceller with a reference that doesn't match the echo.
TEST(EchoCancel, FramesCancelEchoOfTheRenderedMix) {
  for (int delay_ms : {20, 60}) {
    SCOPED_TRACE(testing::Message() << "echo delay " << delay_ms << " ms");
    EXPECT_GE(erle_after(delay_ms, 10), 25.0);
  }
}

// Without a far end (the level meter's canceller) the microphone comes through at its level,
// in both halves of every frame.
TEST(EchoCancel, CaptureWithoutRenderKeepsTheSignal) {
  EchoCanceller canceller;
  Talker near_end;
  double in_energy[2] = {0, 0};
  double out_energy[2] = {0, 0};
  for (int f = 0; f < 250; ++f) {
    const Frame frame = near_end.next();
    Frame output = frame;
    echo_cancel_capture(canceller, output);
    if (f < 200) continue;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      in_energy[i / 480] += double(frame[i]) * frame[i];
      out_energy[i / 480] += double(output[i]) * output[i];
    }
  }
  for (int half = 0; half < 2; ++half) {
    SCOPED_TRACE(testing::Message() << "half " << half);
    EXPECT_NEAR(10 * std::log10(in_energy[half] / out_energy[half]), 0.0, 1.0);
  }
}

}  // namespace
}  // namespace corvane::calls::device
