/*
 * Synthesises a fixed two-note sound sample by sample: each note is a sine under a short linear
 * rise and an exponential decay, with its time starting again at 0. Silence follows, and the whole
 * is padded to full 480-sample blocks.
 */
#include "core/calls/device/test_sound.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace corvane::calls::device {

namespace {

constexpr float sample_rate = 48'000.0f;
constexpr float two_pi = 6.2831855f;
constexpr float peak = 0.2f;
constexpr float attack_seconds = 0.01f;
constexpr std::size_t block_samples = 480;  // the playback side takes 10 ms at a time

constexpr std::size_t first_note_samples = 12'000;   // 250 ms
constexpr std::size_t second_note_samples = 16'800;  // 350 ms
constexpr std::size_t silence_samples = 4'800;       // 100 ms

// Each note starts from zero gain, so it begins without a click: sample 240 (5 ms) has gain 0.5.
float attack(float t) { return std::min(t / attack_seconds, 1.0f); }

}  // namespace

std::vector<float> test_sound() {
  std::vector<float> sound;
  sound.reserve(first_note_samples + second_note_samples + silence_samples + block_samples);

  for (std::size_t n = 0; n < first_note_samples; ++n) {
    const float t = static_cast<float>(n) / sample_rate;
    sound.push_back(peak * attack(t) * std::exp(-12.0f * t) * std::sin(two_pi * 659.25f * t));
  }
  // The second note dies away to e^-3 over its 350 ms.
  for (std::size_t n = 0; n < second_note_samples; ++n) {
    const float t = static_cast<float>(n) / sample_rate;
    sound.push_back(peak * attack(t) * std::exp(-3.0f * t / 0.35f) * std::sin(two_pi * 880.0f * t));
  }
  sound.resize(sound.size() + silence_samples, 0.0f);
  // The present lengths add up to 33,600 samples, exactly 70 blocks, so the padding adds something
  // only once one of them changes.
  const std::size_t partial = sound.size() % block_samples;
  if (partial != 0) sound.resize(sound.size() + block_samples - partial, 0.0f);
  return sound;
}

}  // namespace corvane::calls::device
