// What the profile saver keeps between two saves of one client, so that a save writes only
// what changed: for every chat key, which part files of the folder hold its chat and its
// history log (see layout.h) and how many items each sealed segment holds; which file holds
// each of the whole stores (the MLS store, the chains, the profile cards) and the digest of
// its text, so that one whose text is the same is not written again; the next unused file
// number; and the digest of "state.json" as last written.
//
// Which chats, log lists and messages changed is known from the marks of the client's maps
// and lists (marked_map.h, marked_list.h), never by comparing texts. Everything is written
// again when this memory doesn't describe the folder: a client that loaded an older layout or
// never saved, or whose folder or key changed since.
//
// Threads: memory only, part of the client.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/secret.h"

namespace corvane::client::store {

// One sealed segment of a list: the file that holds it and how many items it holds.
struct SavedSegment {
  std::uint64_t file = 0;
  std::size_t count = 0;
  bool operator==(const SavedSegment&) const = default;
};

// The part files of one chat key. A file number of 0 is none.
struct SavedKey {
  std::uint64_t head = 0;
  std::vector<SavedSegment> messages;  // the chat's sealed message segments, oldest first
  std::vector<SavedSegment> lines;     // the log list's sealed segments, oldest first
  std::uint64_t picture = 0;
  crypto::Digest32 picture_digest{};
  bool operator==(const SavedKey&) const = default;
};

// The stores kept each whole in a numbered file of its own beside the chats' parts (layout.h).
enum class WholeFile : std::uint8_t { mls, chains, profiles };
inline constexpr std::array<WholeFile, 3> whole_files = {WholeFile::mls, WholeFile::chains,
                                                         WholeFile::profiles};

// The file that holds one of them: its number (0: none yet) and the digest of its text.
struct SavedWhole {
  std::uint64_t file = 0;
  crypto::Digest32 digest{};
  bool operator==(const SavedWhole&) const = default;
};

struct SavedParts {
  // Whether the rest describes the folder's current "state.json" and the files it names.
  bool current = false;
  std::filesystem::path folder;       // where they are
  std::optional<crypto::Secret> key;  // and the key they were written under
  std::map<std::string, SavedKey> keys;
  std::array<SavedWhole, whole_files.size()> whole{};  // by `WholeFile`, see `of`
  std::uint64_t next_file = 1;  // no file of the folder has this number or a higher one
  // The digest of "state.json" as it is on disk.
  std::optional<crypto::Digest32> state;
  // Files no "state.json" names any more may still lie in the folder: part files of a save
  // that stopped before its "state.json", and the whole files of the older layouts. The first
  // save that finds this set removes them once its own "state.json" is in place.
  bool sweep = true;

  SavedWhole& of(WholeFile which) { return whole[static_cast<std::size_t>(which)]; }
  const SavedWhole& of(WholeFile which) const { return whole[static_cast<std::size_t>(which)]; }
};

}  // namespace corvane::client::store
