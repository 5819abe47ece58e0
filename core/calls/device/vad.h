// Voice activity: whether a signal carries speech, decided 10 ms at a time.
//
// A detector tracks the noise floor of its signal and calls a block speech when it stands
// clearly above it: speech starts after 4 blocks (40 ms) at least 12 dB above the floor and not
// below -50 dB, lasts while blocks stay at least 6 dB above the floor and not below -56 dB, and
// ends 35 blocks (350 ms) after the last such block. The floor follows quieter levels at once
// and rises by at most 0.05 dB per block (5 dB per second), so a steady tone is speech for a
// while and becomes the floor only after some time.
//
//   not speaking --4 loud blocks in a row--> speaking --35 quiet blocks in a row--> not speaking
//
// The engine keeps one detector for the own microphone and one per remote device, the level
// meter one per meter thread. A detector belongs to one thread and has no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::calls::device {

// A new detector is all zero and false; its first block only sets the floor.
struct VoiceActivityDetector {
  bool initialised = false;
  float floor = 0.0f;                // the tracked noise floor, dB
  std::uint32_t onset_count = 0;     // loud-enough blocks seen in a row while not speaking
  std::uint32_t hangover_count = 0;  // non-voice blocks seen in a row while speaking
  bool speaking = false;
};

struct VoiceActivity {
  bool speaking = false;
  float level = -100.0f;  // the block's level in dB, -100 for silence
};

// Judges one block of `count` samples (480 in every use) and updates `detector`. `samples` may
// be null only when `count` is 0.
VoiceActivity vad_step(VoiceActivityDetector& detector, const float* samples, std::size_t count);

}  // namespace corvane::calls::device
