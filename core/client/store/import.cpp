#include <system_error>

#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/files.h"

namespace corvane::client::store {

namespace fs = std::filesystem;

Client import_profile(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (fs::exists(target / "state.json", ec))
    throw Error::literal("there's already an account here");
  if (!fs::exists(source / "state.json", ec))
    throw Error::composed(
        fill("{} doesn't contain a Corvane profile (no state.json)", {source.string()}));
  create_private_folder(target);
  // "state.json" goes last: until it is there, the target holds nothing that loads.
  for (std::string_view name : {"mls.json", "chats.json", "history.json", "chains.json", "log.json",
                                "profiles.json", "state.json"}) {
    if (!fs::exists(source / name, ec)) {
      // Left over from an import that failed before: it belongs to no account here.
      fs::remove(target / name, ec);
      continue;
    }
    platform::copy_profile_file(source / name, target / name);
  }
  Client client = load_profile(target);
  resume_session(client);
  return client;
}

}  // namespace corvane::client::store
