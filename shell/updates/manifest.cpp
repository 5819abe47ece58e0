/*
 * Fetches the release manifest and weighs it against the running version and package kind. `check`
 * only reports, while the installer uses the same readers to act. Text that isn't JSON is an
 * error; a missing version or platform entry merely makes `available` false in `check`.
 */
#include "shell/updates/manifest.h"

#include "core/app/args.h"
#include "shell/updates/fetch.h"
#include "shell/updates/version.h"

namespace corvane::shell::updates {

using app::Json;

std::string platform_key(PackageKind kind) {
  if (kind == PackageKind::unsupported) return "";
  return "linux-x86_64-" + std::string(kind_text(kind));
}

Json fetch_manifest(const Endpoint& endpoint) {
  const Bytes body = fetch(endpoint.insecure, endpoint.address, manifest_limit);
  // The last argument turns parse exceptions off; bad text gives a discarded value instead, which
  // the next line tests.
  Json manifest = Json::parse(body.begin(), body.end(), nullptr, false);
  if (manifest.is_discarded()) throw Error::literal("the release manifest isn't JSON");
  return manifest;
}

std::optional<std::string> manifest_version(const Json& manifest) {
  return app::opt_text_arg(manifest, "version");
}

// The result points into `manifest`, so it is valid only while that object lives unchanged.
const Json* platform_entry(const Json& manifest, const std::string& key) {
  const Json* platforms = app::member(manifest, "platforms");
  return platforms ? app::member(*platforms, key) : nullptr;
}

Json check(const Endpoint& endpoint, std::string_view current) {
  return check(endpoint, current, package_kind());
}

Json check(const Endpoint& endpoint, std::string_view current, PackageKind kind) {
  const Json manifest = fetch_manifest(endpoint);
  const std::optional<std::string> version = manifest_version(manifest);
  const bool entry = platform_entry(manifest, platform_key(kind)) != nullptr;
  // The test of `version` comes first because the next operand dereferences it. With 0.1.1
  // running, a manifest at 0.1.2 without an entry for this kind gives false, yet 0.1.2 is still
  // reported as the version.
  const bool available = version && compare_versions(*version, current) && entry;
  Json notes = nullptr;
  if (manifest.is_object())
    if (const auto it = manifest.find("notes"); it != manifest.end()) notes = *it;
  return {{"available", available},
          {"current", std::string(current)},
          {"kind", std::string(kind_text(kind))},
          {"notes", std::move(notes)},
          {"version", version.value_or("")}};
}

}  // namespace corvane::shell::updates
