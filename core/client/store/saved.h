// What the profile saver keeps between two saves of one client, so that a save writes only
// what changed: the member text of every chat and log list as last serialised, and whether
// "chats.json" and "log.json" on disk hold exactly those members.
//
// Which entries changed is known from the marks of the client's `chats` and `log` maps (see
// marked_map.h), never from the text: an unmarked entry keeps its member text, a marked one is
// serialised again. A file is written again when any of its entries was marked, when it was
// never written by this client, or when the folder or its key is no longer the one it was
// written to.
//
// Threads: memory only, part of the client.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "crypto/secret.h"

namespace corvane::client::store {

struct SavedFile {
  std::map<std::string, std::string> members;  // key → `"key":value`
  bool current = false;                        // the file on disk holds these members
};

struct SavedParts {
  SavedFile chats;
  SavedFile log;
  std::filesystem::path folder;        // where the files above were written
  std::optional<crypto::Secret> key;   // and the key they were written under
};

}  // namespace corvane::client::store
