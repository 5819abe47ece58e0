#include "core/calls/device/vad.h"

#include <algorithm>
#include <cmath>

namespace corvane::calls::device {

namespace {

constexpr float silence_db = -100.0f;
constexpr float onset_margin_db = 12.0f;  // above the floor to start speech
constexpr float onset_min_db = -50.0f;
constexpr float hold_margin_db = 6.0f;  // above the floor to keep speech going
constexpr float hold_min_db = -56.0f;
constexpr std::uint32_t onset_blocks = 4;
constexpr std::uint32_t hangover_blocks = 34;  // quiet blocks still counted as speech
constexpr float floor_rise_db = 0.05f;         // per block

// Mean power in dB, all in single precision like the rest of the audio path.
float level_of(const float* samples, std::size_t count) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
  const float n = static_cast<float>(std::max<std::size_t>(count, 1));
  const float level = 10.0f * std::log10(sum / n + 1e-10f);
  if (std::isnan(level)) return silence_db;
  return std::max(level, silence_db);
}

}  // namespace

VoiceActivity vad_step(VoiceActivityDetector& detector, const float* samples, std::size_t count) {
  const float level = count == 0 ? silence_db : level_of(samples, count);
  if (!detector.initialised) {
    detector.floor = level;
    detector.initialised = true;
    return {detector.speaking, level};
  }

  const float floor = detector.floor;
  bool answer = false;
  if (!detector.speaking) {
    if (level >= floor + onset_margin_db && level >= onset_min_db) {
      detector.onset_count += 1;
      if (detector.onset_count >= onset_blocks) {
        detector.speaking = true;
        detector.hangover_count = 0;
        answer = true;
      }
    } else if (level < floor + hold_margin_db) {
      detector.onset_count = 0;
    } else if (level < hold_min_db) {
      // Between the two margins a block neither starts nor breaks an onset, unless it is too
      // quiet to be a voice at all.
      detector.onset_count = 0;
    }
  } else {
    if (level >= floor + hold_margin_db && level >= hold_min_db) {
      detector.hangover_count = 0;
      answer = true;
    } else {
      detector.hangover_count += 1;
      if (detector.hangover_count > hangover_blocks) {
        detector.speaking = false;
        detector.onset_count = 0;
      } else {
        answer = true;
      }
    }
  }

  detector.floor = level < floor ? level : std::min(floor + floor_rise_db, level);
  return {answer, level};
}

}  // namespace corvane::calls::device
