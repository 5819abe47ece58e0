/*
 * Answers the audio commands by unpacking their arguments, calling the process-wide device layer
 * and wrapping its result as a value or an error. is_audio_command tells a caller whether a name
 * belongs here, and audio_command then picks the branch for it. No account or core object is
 * passed in, so whatever has to last between commands is held by the device layer.
 */
#include "core/app/audio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "core/app/args.h"
#include "core/calls/device/call_audio_state.h"
#include "core/calls/device/devices.h"
#include "core/calls/device/meter.h"
#include "core/calls/device/preferred.h"
#include "core/calls/device/tone.h"
#include "core/error.h"

namespace corvane::app {

namespace {

namespace device = calls::device;

// A new command needs an entry here and a branch in audio_command. The size must match as well: an
// unfilled slot would be an empty name, and is_audio_command would accept the empty text.
constexpr std::array<std::string_view, 6> names = {
    "audio_devices", "audio_choose", "audio_test", "audio_meter", "call_volume", "call_levels",
};

// A device id counts only as non-empty text; anything else means no preference.
std::optional<device::AudioDeviceId> device_arg(const Json& args, std::string_view key) {
  std::optional<std::string> text = opt_text_arg(args, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

Json device_list(bool input) {
  Json list = Json::array();
  for (const auto& entry : device::list_devices(input)) {
    list.push_back(Json{{"id", entry.id}, {"name", entry.label}, {"default", entry.is_default}});
  }
  return list;
}

CommandResult call_volume(const Json& args) {
  const std::optional<std::string> handle = opt_text_arg(args, "handle");
  if (!handle || handle->empty()) return CommandResult::error("whose volume?");
  float gain = 1.0f;
  // A gain that is absent, null or not a number leaves 1.0 in place; only a missing or empty
  // handle is refused.
  if (const Json* g = member(args, "gain"); g && g->is_number()) gain = g->get<float>();
  device::set_gain(*handle, gain);
  return CommandResult::value(nullptr);
}

CommandResult call_levels() {
  const device::OwnLevels own = device::own_levels();
  Json people = Json::array();
  for (const auto& handle : own.people) people.push_back(handle);
  // Starts as an object so that an empty result is sent as {} and not as null, just as people is
  // sent as [].
  Json latency = Json::object();
  for (const auto& [handle, value] : device::people_levels()) latency[handle] = value;
  return CommandResult::value(Json{{"me", own.speaking}, {"people", people}, {"latency", latency}});
}

}  // namespace

bool is_audio_command(std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

CommandResult audio_command(std::string_view name, const Json& args) {
  if (name == "audio_test") {
    // The returned optional holds the failure, so an empty one means the tone was played.
    if (auto failure = device::play_test_tone(device_arg(args, "output"))) {
      return CommandResult::error(*failure);
    }
    return CommandResult::value(nullptr);
  }
  if (name == "audio_meter") {
    auto level = device::meter_level(device_arg(args, "input"));
    if (auto* error = std::get_if<std::string>(&level)) return CommandResult::error(*error);
    const float value = std::get<float>(level);
    // JSON has no way to write NaN or infinity, so such a level is sent as null.
    return CommandResult::value(std::isfinite(value) ? Json(value) : Json(nullptr));
  }
  if (name == "call_volume") return call_volume(args);
  if (name == "call_levels") return call_levels();
  if (name == "audio_choose") {
    // Both sides are passed each time: a command that names only the input hands on "no
    // preference" for the output.
    device::choose(device_arg(args, "input"), device_arg(args, "output"));
    return CommandResult::value(nullptr);
  }
  if (name == "audio_devices") {
    return CommandResult::value(
        Json{{"inputs", device_list(true)}, {"outputs", device_list(false)}});
  }
  return CommandResult::error("unknown command " + quoted(name));
}

std::variant<calls::device::CallAudioIo, std::string> open_call_audio() {
  return device::start_audio();
}

}  // namespace corvane::app
