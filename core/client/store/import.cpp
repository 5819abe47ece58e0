#include <string>
#include <system_error>
#include <vector>

#include "core/client/signin.h"
#include "core/client/store/layout.h"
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
  // The files of the parts folder first: the chats' parts and the whole stores' files. Any
  // left in the target by an import that failed before belong to no account here; those of
  // the source's stopped saves come along and go with the first save.
  const fs::path parts_source = source / parts_folder, parts_target = target / parts_folder;
  std::vector<std::string> names;
  for (fs::directory_iterator it(parts_source, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".json") && is_part_name(name)) names.push_back(std::move(name));
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw Error::system(ec, fill("reading {}", {parts_source.string()}));
  for (fs::directory_iterator it(parts_target, ec), end; !ec && it != end; it.increment(ec))
    if (is_part_name(it->path().filename().string())) platform::remove_profile_file(it->path());
  ec.clear();
  if (!names.empty()) create_private_folder(parts_target);
  for (const std::string& name : names)
    platform::copy_profile_file(parts_source / name, parts_target / name);
  // Then the whole files of the older layouts, which a source of format 4 or before still
  // reads. "state.json" goes last: until it is there, the target holds nothing that loads.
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
