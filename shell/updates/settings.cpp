/*
 * Combines built-in updater defaults with replacements from the process environment:
 * configured_settings fills the values that endpoint then picks from, while release_key reads its
 * own variable separately.
 */
#include "shell/updates/settings.h"

#include <cstdlib>
#include <optional>

namespace corvane::shell::updates {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

UpdaterSettings configured_settings() {
  UpdaterSettings settings;
  if (auto address = env("CORVANE_UPDATE_ENDPOINT")) settings.endpoints = {std::move(*address)};
  // An unset variable is an empty optional, which compares unequal to "1", so insecure stays
  // false.
  settings.insecure = env("CORVANE_UPDATE_INSECURE") == "1";
  return settings;
}

Endpoint endpoint(const UpdaterSettings& settings) {
  return {settings.endpoints.empty() ? std::string(default_manifest_address)
                                     : settings.endpoints.front(),
          settings.insecure};
}

std::string release_key() { return env("CORVANE_UPDATE_KEY").value_or(built_in_release_key); }

}  // namespace corvane::shell::updates
