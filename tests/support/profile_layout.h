// What the profile store's tests look at in a folder: the files of its parts folder it holds
// and those a loaded client names, the whole stores' files, and a profile turned back into an
// older layout.
#pragma once

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "core/client/store/layout.h"
#include "core/client/store/store.h"
#include "core/client/sync/chats_file.h"
#include "core/json/json.h"
#include "core/platform/files.h"

namespace corvane::test {

// The names of the files in the folder's parts folder.
inline std::set<std::string> part_files_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(folder / client::store::parts_folder, ec))
    out.insert(e.path().filename().string());
  return out;
}

// The names of the files of the parts folder (the chats' parts and the whole stores' files)
// that the client's last save or load counts as its folder's.
inline std::set<std::string> named_part_files(const client::Client& c) {
  const std::vector<std::string> names = client::store::named_files(c.saved);
  return std::set<std::string>(names.begin(), names.end());
}

// The file of a whole store that the folder's "state.json" names (read through the folder's
// key); an empty path when it names none.
inline std::filesystem::path named_whole_file(const std::filesystem::path& folder,
                                              client::store::WholeFile which) {
  const json::JsonValue state = json::parse(*platform::read_profile_file(folder / "state.json"));
  const json::JsonValue* parts = json::get(state, "parts");
  const json::JsonValue* n =
      parts ? json::get(*parts, client::store::whole_member(which)) : nullptr;
  if (!n || !n->as_int()) return {};
  return folder / client::store::parts_folder /
         client::store::whole_file_name(which, static_cast<std::uint64_t>(*n->as_int()));
}

// Rewrites the profile in `folder` as a profile of format 4 holds it: the chats' parts as they
// are, but the whole stores in "mls.json", "chains.json" and "profiles.json" beside
// "state.json", which names none of them.
inline void rewrite_in_format_4(const std::filesystem::path& folder) {
  namespace store = client::store;
  json::JsonValue state = json::parse(*platform::read_profile_file(folder / "state.json"));
  json::JsonValue& parts = *json::get(state, "parts");
  for (store::WholeFile which : store::whole_files) {
    const std::filesystem::path file = named_whole_file(folder, which);
    platform::write_profile_file(folder / store::older_whole_file(which),
                                 *platform::read_profile_file(file));
    std::filesystem::remove(file);
    std::erase_if(*parts.as_object(),
                  [&](const auto& m) { return m.first == store::whole_member(which); });
  }
  state.set("v", 4);
  platform::write_profile_file(folder / "state.json", json::to_text(state));
}

// Rewrites the profile in `folder` as a profile of format 3 holds it: the whole stores as in
// format 4, every chat in "chats.json", every log list in "log.json", no parts.
inline void rewrite_in_whole_file_layout(const std::filesystem::path& folder) {
  const client::Client c = client::store::load_profile(folder);
  rewrite_in_format_4(folder);
  json::JsonValue state = json::parse(*platform::read_profile_file(folder / "state.json"));
  state.set("v", 3);
  std::erase_if(*state.as_object(), [](const auto& m) { return m.first == "parts"; });
  platform::write_profile_file(folder / "chats.json", client::sync::write_chats(c.chats));
  json::JsonValue log = json::JsonValue::object();
  for (const auto& [key, lines] : c.log.view())
    log.set(key, json::Array(lines.begin(), lines.end()));
  platform::write_profile_file(folder / "log.json", json::to_text(log));
  platform::write_profile_file(folder / "state.json", json::to_text(state));
  std::filesystem::remove_all(folder / client::store::parts_folder);
}

}  // namespace corvane::test
