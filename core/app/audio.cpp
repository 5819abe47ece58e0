#include "core/app/audio.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "core/app/args.h"
#include "core/error.h"

namespace corvane::app {

namespace {

constexpr std::array<std::string_view, 6> names = {
    "audio_devices", "audio_choose", "audio_test", "audio_meter", "call_volume", "call_levels",
};

}  // namespace

bool is_audio_command(std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

CommandResult audio_command(std::string_view name, const Json& args) {
  if (!is_audio_command(name)) return CommandResult::error("unknown command " + quoted(name));
  // Device ids and a gain can't be wrong (a bad one counts as absent); only a volume change
  // for nobody in particular is refused before the audio side is asked.
  if (name == "call_volume") {
    const std::optional<std::string> handle = opt_text_arg(args, "handle");
    if (!handle || handle->empty()) return CommandResult::error("whose volume?");
  }
  return CommandResult::error("calls aren't available in this version of Corvane");
}

}  // namespace corvane::app
