// What the profile store's tests look at in a folder: the chats' part files it holds and those
// a loaded client names, and a profile turned back into the older whole-file layout.
#pragma once

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "core/client/store/layout.h"
#include "core/client/store/store.h"
#include "core/client/sync/chats_file.h"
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

// The names of the part files the client's last save or load counts as its folder's.
inline std::set<std::string> named_part_files(const client::Client& c) {
  std::set<std::string> out;
  for (const auto& [key, saved] : c.saved.keys)
    for (std::string& name : client::store::files_of_key(key, saved)) out.insert(std::move(name));
  return out;
}

// Rewrites the profile in `folder` as a profile of format 3 holds it: every chat in
// "chats.json", every log list in "log.json", no parts.
inline void rewrite_in_whole_file_layout(const std::filesystem::path& folder) {
  const client::Client c = client::store::load_profile(folder);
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
