// What the audio tests play and listen for: a sine in any streamable format, a recorder of
// what a capture stream hears, and a check that a recording holds a given tone.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "audio/device.h"

namespace audio::test {

// Collects what a capture stream hears, as mono floats.
struct Recorder {
  std::mutex mutex;
  std::vector<float> samples;
  std::atomic<int> errors{0};

  void add(const InputBuffer& b) {
    std::lock_guard lock(mutex);
    if (auto f = b.samples<float>(); !f.empty()) {
      samples.insert(samples.end(), f.begin(), f.end());
    } else if (auto i = b.samples<std::int16_t>(); !i.empty()) {
      for (auto s : i) samples.push_back(s / 32768.0f);
    }
  }
};

// A running 48 kHz mono float capture of `source` into `recorder`, until the stream is dropped.
inline std::unique_ptr<Stream> record_into(const Device& source,
                                           std::shared_ptr<Recorder> recorder) {
  auto stream = source.open_input(
      {1, 48000, SampleFormat::f32, {}}, [recorder](const InputBuffer& b) { recorder->add(b); },
      [](const std::string&) {});
  stream->play();
  return stream;
}

// Plays a sine in any of the four formats, mono.
struct ToneSource {
  double phase = 0;
  double step;
  explicit ToneSource(double hz, double rate) : step(2 * std::numbers::pi * hz / rate) {}

  void fill(const OutputBuffer& b) {
    auto next = [&] {
      double v = 0.5 * std::sin(phase);
      phase = std::fmod(phase + step, 2 * std::numbers::pi);
      return v;
    };
    for (auto& s : b.samples<float>()) s = static_cast<float>(next());
    for (auto& s : b.samples<std::int16_t>()) s = static_cast<std::int16_t>(next() * 32767);
    for (auto& s : b.samples<std::uint16_t>()) {
      s = static_cast<std::uint16_t>(next() * 32767 + 32768);
    }
    for (auto& s : b.samples<std::int32_t>()) s = static_cast<std::int32_t>(next() * 2147483647.0);
  }
};

// Whether some 100 ms window of the recording (windows every 50 ms) is a tone of `hz`: its
// zero crossings give the frequency within 5 %, and its RMS lies in (min_rms, max_rms).
inline bool finds_tone(const std::vector<float>& samples, double hz, double rate, double min_rms,
                       double max_rms) {
  const std::size_t window = static_cast<std::size_t>(rate / 10);  // 100 ms
  for (std::size_t start = 0; start + window <= samples.size(); start += window / 2) {
    double energy = 0;
    int crossings = 0;
    for (std::size_t i = start; i < start + window; ++i) {
      energy += samples[i] * samples[i];
      if (i > start && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    double rms = std::sqrt(energy / window);
    double measured = crossings / 2.0 * 10.0;
    if (rms > min_rms && rms < max_rms && std::abs(measured - hz) < hz * 0.05) return true;
  }
  return false;
}

// Whether a window of the recording is the played sine itself: its level (a 0.5 peak) and its
// frequency, within what the server's resampling allows.
inline bool holds_tone(const std::vector<float>& samples, double hz, double rate) {
  return finds_tone(samples, hz, rate, 0.3, 0.42);
}

}  // namespace audio::test
