// The microphone level meter of the audio settings: a level from 0 to 1 that moves while the
// user speaks into the chosen microphone, outside any call.
//
// The first poll starts the thread "corvane-meter" with a capture stream of its own and
// answers 0; later polls with the same microphone answer the latest level. A meter nobody has
// polled for a whole second stops by itself, and a poll for another microphone replaces it.
// The level is (dB + 60) / 60 clamped to [0, 1] of each echo-cancelled 20 ms frame, and 0
// for whatever the voice-activity detector doesn't take for speech, so steady noise shows 0.
//
// Threads: any. Polls are served one after the other (a poll that starts a meter waits for
// its microphone to open while holding the meter's lock).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/calls/device/preferred.h"

namespace corvane::calls::device {

// The meter's current level for `input` (absent: no preference), starting a meter when none
// runs for it. The error is "No microphone could be opened. Tried: …" or "the audio thread
// stopped".
std::variant<float, std::string> meter_level(const std::optional<AudioDeviceId>& input);

// The level shown for one frame's mean square `m` when the detector hears speech.
float meter_value(float mean_square);

}  // namespace corvane::calls::device
