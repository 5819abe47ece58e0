// Where updates come from and who signs them: the release manifest's address, whether plain
// HTTP may carry it (local setups only), and the release key.
//
// The built-in values are the maker's; environment settings replace them for tests and local
// release servers:
//   CORVANE_UPDATE_ENDPOINT  when present (even empty): the only manifest address
//   CORVANE_UPDATE_INSECURE  exactly "1" lets plain http:// addresses through
//   CORVANE_UPDATE_KEY       when present: the release key (base64 of a minisign public-key
//                            file, as the built-in one)
//
// Read again for every update command; any thread.
#pragma once

#include <string>
#include <vector>

namespace corvane::shell::updates {

// The built-in manifest address.
inline constexpr const char* default_manifest_address = "https://releases.corvane.chat/latest.json";

// The built-in release key: base64 of the text of the maker's minisign public-key file.
inline constexpr const char* built_in_release_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzcyRTI5RkNFMkQ0OTE0QgpSV1JMa2RUaS9Da3VkNG"
    "d3VmJUaXdISlk4RlJlV21RcUt4R0hYVnZHY0lETGJWQUI4UzR4L2drZQo=";

// The updater's part of the application configuration.
struct UpdaterSettings {
  std::vector<std::string> endpoints{default_manifest_address};
  bool insecure = false;
};

struct Endpoint {
  std::string address;
  bool insecure = false;
};

// The compiled-in settings with the environment's replacements.
UpdaterSettings configured_settings();

// The first endpoint (even an empty one); with none, the built-in address.
Endpoint endpoint(const UpdaterSettings& settings);

// CORVANE_UPDATE_KEY when present, else the built-in key.
std::string release_key();

}  // namespace corvane::shell::updates
