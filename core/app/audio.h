// The commands of the process-wide call audio: listing and choosing devices, the test tone,
// the microphone meter, one person's volume and who is speaking.
//
// They need no account and never look at one: the command bridge answers them before it
// takes any account lock, and the dispatcher hands the same names here. What they change
// (the chosen devices, each person's volume, the meter) lives in the process-wide call audio
// and applies to every account until the program ends; none of it is saved.
//
// Threads: any thread, without an account lock.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/app/core.h"
#include "core/calls/device/audio_thread.h"

namespace corvane::app {

// Whether `name` is one of the audio commands: "audio_devices", "audio_choose", "audio_test",
// "audio_meter", "call_volume" and "call_levels". Every other name (also one that merely
// begins with "audio_") isn't handled here, and the bridge goes on to its next handler.
bool is_audio_command(std::string_view name);

// Answers one audio command. For a name `is_audio_command` refuses, the answer is the error
// "unknown command \"…\"", as the dispatcher gives it.
CommandResult audio_command(std::string_view name, const Json& args);

// The audio opener call signalling is given for every call: starts the call's audio thread on
// the chosen devices and hands back its microphone and speaker ends, or the thread's error.
std::variant<calls::device::CallAudioIo, std::string> open_call_audio();

}  // namespace corvane::app
