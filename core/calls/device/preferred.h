// The user's choice of microphone and speakers, for the whole process.
//
// The interface keeps the choice and sends it with every change; nothing of it is stored on
// disk. A running call's audio thread watches `preferred_generation` and switches devices when
// it moves, so the counter moves only when a choice really changes: sending the same pair
// twice is one change.
//
// Threads: any. The preferences are copied or replaced under one mutex, held for nothing else;
// the counter is an atomic that readers take without the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::calls::device {

// "{host}: {device name}", as listed by `list_devices`.
using AudioDeviceId = std::string;

// Replaces both preferences at once; an absent one clears that direction's preference. The
// generation counter moves by one when either differs from what was stored.
void choose(std::optional<AudioDeviceId> input, std::optional<AudioDeviceId> output);

// A copy of the preference for capture (input true) or playback.
std::optional<AudioDeviceId> preferred(bool input);

// How many changes `choose` has made since the process started.
std::uint64_t preferred_generation();

}  // namespace corvane::calls::device
