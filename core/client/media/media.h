// Files and media: end-to-end encrypted files, their references, and the local cache.
//
// A file travels as a stored blob on the sender's homeserver: AES-128-GCM under a key made
// for that one blob, with a nonce of 12 zero bytes (safe only because no key is ever used
// twice) and no associated data, written as ciphertext and tag. What the message carries is
// a media reference, a JSON object
//
//   {"server": uploader's home, "id": 16 bytes, "key": 16 bytes,
//    "sha256": 32 bytes of the blob, "size": plain length, "name"?, "mime"?}
//
// kept inside messages exactly as it came. Every download goes to this account's own
// homeserver, which fetches another server's blobs itself; the reference's server name is
// checked to be a host name and percent-encoded before it becomes part of a request path.
//
// Data over 64 MiB is uploaded as chunks of exactly 64 MiB (the last one shorter), each with
// its own key and reference; message files never need more than one. Downloaded files of at
// most 16 MiB are kept in the profile's "files" folder under the hex SHA-256 of their blob,
// encrypted like every profile file, and the folder is kept within 512 MiB, oldest first.
// The cache is only ever a shortcut: an entry that is missing, unreadable or of the wrong
// size is downloaded again, and failing to write or trim it never fails a fetch.
//
// Names a sender chose are never shown or saved as they came: `media_ref_name` keeps the last
// path part and drops controls, direction marks and leading dots.
//
// Threads: everything runs under the account's core mutex; uploads and downloads block it
// for the whole transfer. Whole files are held in memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::media {

// The most plain bytes one blob holds, and so the most a message file may have.
inline constexpr std::uint64_t max_chunk = 67'108'864;
// Downloaded files up to this size are cached.
inline constexpr std::uint64_t max_cached_file = 16'777'216;
// What the "files" folder is trimmed to after each write.
inline constexpr std::uint64_t cache_limit = 536'870'912;
inline constexpr std::size_t max_files_at_once = 10;
// The largest link-preview picture that is handed to the interface.
inline constexpr std::size_t max_picture = 1'000'000;

// Checks a received media reference; the caller keeps the value as it is. Fails, for the
// first member that is wrong in the order server, id, key, sha256, size, name, mime: with the
// getter's message for a missing member, "a media-ref with a bad server" for a server that
// isn't a host name, "a malformed media-ref" for a wrong length or a size over `max_chunk`,
// "a media-ref's {} isn't text" for a name or mime of another kind.
void parse_media_ref(const json::JsonValue& value);

struct FileToSend {
  std::string name;
  std::string mime;  // may be empty
  Bytes data;
};

struct FileData {
  std::string name;
  std::string mime;  // empty when the reference has none
  Bytes data;
  bool operator==(const FileData&) const = default;
};

// Where the cached copy of a blob with that SHA-256 is kept.
std::filesystem::path cache_path(const Client& client, std::span<const std::uint8_t> sha256);

// The plain file of a reference: from the cache when it holds one of the right size, else
// downloaded (and cached when small enough). The download's error is passed on.
Bytes fetch_file(Client& client, const json::JsonValue& ref);

// Uploads the files and sends them into the chat as one message: a "file" content for a
// single file without caption, else a "text" whose body is the trimmed caption. Refuses,
// before uploading anything: "no files", "at most {} files at a time", "{} is empty" and
// "{} is over 64 MiB, the most a file can be". The chat changes, and the profile is saved,
// only after the hub took the message; files uploaded for a message that then failed stay on
// the server unreferenced.
void send_files(Client& client, std::string_view chat, const std::vector<FileToSend>& files,
                std::string_view caption);

// The file at `index` of a message (a stored message ID): "no such message", "that message
// was deleted", "no such file"; a file the server no longer has gives "this file was removed",
// "this file has expired" or "this file isn't on its server anymore".
FileData file_data(Client& client, std::string_view chat, std::string_view message_id,
                   std::size_t index);

// The picture of the message's preview at `index`, named "preview": "no such picture" when
// that preview has none, "not a picture" when it isn't a PNG, JPEG, WebP or GIF of at most
// `max_picture` bytes.
FileData preview_image(Client& client, std::string_view chat, std::string_view message_id,
                       std::size_t index);

// "📎 {name}" for a count of one, else "📎 {count} files".
std::string files_summary(std::span<const json::JsonValue> files, std::size_t count);

// The name to show or save a file under: the last part of its "name" after "/" or "\",
// without control characters and direction marks, trimmed, without leading full stops, at
// most 200 characters; "file" when nothing is left.
std::string media_ref_name(const json::JsonValue& ref);

// {"index", "name", "mime", "size"} for each reference, in order; "mime" is empty and "size"
// is 0 when the reference doesn't say.
json::Array file_items(std::span<const json::JsonValue> files);

}  // namespace corvane::client::media
