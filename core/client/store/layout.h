// The split layout of a profile's chats and history log: what lets a save rewrite a small part
// of a long history instead of all of it.
//
// Each chat key (a chat, its history-log list, or both) has part files in the folder "chats"
// of the profile:
//
//   head-<k>-<n>.json    {"chat": the chat record without its picture, holding only its
//                         newest messages, and `seen` counted over all of them,
//                         "lines": the log list's newest lines,
//                         "lsegs": [n, ...] the log list's sealed segments, oldest first,
//                         "msegs": [n, ...] the chat's sealed message segments, oldest first,
//                         "picture": n}      each member only when there is one
//   msgs-<k>-<n>.json    [stored message, ...]  a sealed segment of the chat's messages
//   lines-<k>-<n>.json   [line, ...]            a sealed segment of the log list
//   pic-<k>-<n>.json     {"data": bytes, "mime": text}  the group picture
//
// Beside them, each of the client's other stores is kept whole in a numbered file of its own,
// written again (under a new number) only when its text changed:
//
//   mls-<n>.json         the MLS store (`mls::dump_state`): group secrets, secret trees
//   chains-<n>.json      the known identity chains (`sync::write_chains`)
//   profiles-<n>.json    {identity ID: the profile card's record}
//
// <k> is the start of the SHA-256 of the chat key in hex, so a file's name (which encryption
// binds to its contents) ties it to its chat; <n> is a file number, never used twice in a
// folder, so a save never writes over a file that the current "state.json" names. That one
// names every file that counts under "parts":
//
//   {"heads": {key: n}, "mls": n, "chains": n, "profiles": n, "next": the next free number}
//
// so the history, the chat state and the group secrets they go with all count from the one
// moment "state.json" is replaced. Up to format 4 the three stores were the whole files
// "mls.json", "chains.json" and "profiles.json" beside "state.json", replaced in place.
//
// A segment is sealed once the newest items of a list fill `segment_bytes`; after that it is
// written again only when an item in it changes. So an arriving message rewrites the head of
// its chat, a few tens of kilobytes, whatever the length of the history.
//
// Threads: pure functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/records.h"
#include "core/client/store/saved.h"
#include "core/json/json.h"
#include "crypto/hash.h"

namespace corvane::client::store {

inline constexpr std::string_view parts_folder = "chats";

// Items are sealed into a segment once the newest ones that are not reach this many bytes of
// text together.
inline constexpr std::size_t segment_bytes = 32 * 1024;

enum class PartKind : std::uint8_t { head, messages, lines, picture };

std::string part_name(PartKind kind, std::string_view key, std::uint64_t file);

// The numbered file of a whole store, its member of "parts", and the file beside "state.json"
// that held it up to format 4.
std::string whole_file_name(WholeFile which, std::uint64_t file);
std::string_view whole_member(WholeFile which);
std::string older_whole_file(WholeFile which);

// Whether a name in the parts folder has the form of a part file or a whole store's numbered
// file, or of the temporary sibling of one: what a sweep may remove.
bool is_part_name(std::string_view name);

// The largest file number a "state.json" or head may name.
inline constexpr std::uint64_t max_file_number = (std::uint64_t{1} << 53) - 1;

// A stored file number, or none when the value isn't one a part could have.
std::optional<std::uint64_t> as_file_number(const json::JsonValue& value);

// The names of every part file that holds something of `key`, as `saved` records them.
std::vector<std::string> files_of_key(const std::string& key, const SavedKey& saved);

// The names of every file of the parts folder that `saved` records: the part files of every
// key and the whole stores' files.
std::vector<std::string> named_files(const SavedParts& saved);

// A head, as written and as read. The texts are those of `write_message_record` and of
// `json::write_string`.
struct HeadParts {
  const Chat* chat = nullptr;                         // none: the key has only a log list
  std::span<const std::string> messages;              // the chat's unsealed messages
  std::optional<std::span<const std::string>> lines;  // none: the key has no log list
  std::span<const std::uint64_t> message_segments;
  std::span<const std::uint64_t> line_segments;
  std::uint64_t picture = 0;
};
std::string write_head(const HeadParts& head);

struct ReadHead {
  std::optional<Chat> chat;           // its messages are the unsealed ones
  std::optional<std::uint64_t> seen;  // the stored `seen`, when it is a count
  std::optional<std::vector<std::string>> lines;
  std::vector<std::uint64_t> message_segments;
  std::vector<std::uint64_t> line_segments;
  std::uint64_t picture = 0;
};
// Throws `Error` for a head that isn't an object or names a file number it can't hold; inside
// the chat record, what can't be read takes its default as in "chats.json".
ReadHead read_head(std::string_view text);

// A segment's text from its items' texts, and the items read back. A segment that isn't an
// array is an error; an element that can't be read is dropped.
std::string write_segment(std::span<const std::string> item_texts);
std::vector<Message> read_message_segment(std::string_view text);
std::vector<std::string> read_line_segment(std::string_view text);

std::string write_picture(const GroupPicture& picture);
GroupPicture read_picture(std::string_view text);  // throws `Error` when it isn't one
crypto::Digest32 picture_digest(const GroupPicture& picture);

}  // namespace corvane::client::store
