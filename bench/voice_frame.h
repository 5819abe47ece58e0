// A speech-like 20 ms frame for the call benches: a voiced tone with a changing pitch and a
// little noise, so Opus and the echo canceller do the work a voice makes them do.
#pragma once

#include <array>
#include <cmath>
#include <random>

#include "core/calls/audio.h"

namespace bench {

inline std::array<float, corvane::calls::audio::frame_samples> voice_frame(int n) {
  namespace media = corvane::calls::audio;
  std::array<float, media::frame_samples> out{};
  std::mt19937 noise(static_cast<unsigned>(n));
  std::uniform_real_distribution<float> hiss(-0.02f, 0.02f);
  const double pitch = 140.0 + 40.0 * std::sin(n * 0.3);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = (n * media::frame_samples + i) / double(media::sample_rate);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * pitch * h * t) / h;
    out[i] = static_cast<float>(0.25 * v) + hiss(noise);
  }
  return out;
}

}  // namespace bench
