// The commands of the process-wide call audio: listing and choosing devices, the test tone,
// the microphone meter, one person's volume and who is speaking.
//
// They need no account and never look at one: the command bridge answers them before it
// takes any account lock, and the dispatcher hands the same names here. Until this version
// of Corvane has calls, each of them reads its arguments and then answers "calls aren't
// available in this version of Corvane".
//
// Threads: any thread, without an account lock.
#pragma once

#include <string_view>

#include "core/app/core.h"

namespace corvane::app {

// Whether `name` is one of the audio commands: "audio_devices", "audio_choose", "audio_test",
// "audio_meter", "call_volume" and "call_levels". Every other name (also one that merely
// begins with "audio_") isn't handled here, and the bridge goes on to its next handler.
bool is_audio_command(std::string_view name);

// Answers one audio command. For a name `is_audio_command` refuses, the answer is the error
// "unknown command \"…\"", as the dispatcher gives it.
CommandResult audio_command(std::string_view name, const Json& args);

}  // namespace corvane::app
