// The test sound of the audio settings: 700 ms of two notes on the chosen speakers, on a
// thread "corvane-tone" with a stream of its own. Each request plays independently; two may
// overlap.
//
// Threads: any.
#pragma once

#include <optional>
#include <string>

#include "core/calls/device/preferred.h"

namespace corvane::calls::device {

// Opens the speakers for `output` (absent: no preference) and returns once the sound is about
// to play; it goes on playing after the return. The error, when they don't open, is "No
// speakers could be opened. Tried: …" or "the audio thread stopped".
std::optional<std::string> play_test_tone(const std::optional<AudioDeviceId>& output);

}  // namespace corvane::calls::device
