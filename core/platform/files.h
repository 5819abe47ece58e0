// Profile files on disk, and the keys that encrypt them.
//
// Every file a profile keeps (state, chats, logs, the MLS store, drafts, the media cache) is
// read and written here. When the profile's folder has a key in the process-wide
// `ProfileKeyRegistry`, a file is stored encrypted:
//
//   offset 0   4 bytes   "CVP1"
//   offset 4   12 bytes  nonce, fresh for every write
//   offset 16  n bytes   AES-256-GCM ciphertext of the n-byte contents
//   offset 16+n 16 bytes GCM tag
//
// with the file's name (its last path component, as UTF-8) as associated data, so a renamed
// file no longer decrypts while one moved to another folder under the same key still does.
// Without a key a file is the plain contents, except that contents which themselves begin with
// "CVP1" are stored behind "CVP1" and the 12 bytes "(plain file)" in the nonce's place (a nonce
// the writer never draws), so they read back as written. A folder with a key reads only
// encrypted files: a plain file there is refused, never taken as the profile's state.
//
// Promises: a write replaces the file whole and durably (temporary sibling, fsync, rename,
// fsync of the folder); a failed write leaves the previous file as it was. A read tells a
// missing file (no value) from one that couldn't be read or decrypted (an `Error`), so callers
// can refuse to overwrite what they couldn't read.
//
// Threads: the registry is shared by every thread and guarded by its own mutex, held only for
// one lookup or change. File operations take no lock; the caller holds its account's lock
// while touching that account's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/secret.h"

namespace corvane::platform {

// Registers `key` (exactly 32 bytes) for every file below `folder`, at any depth, replacing
// the folder's previous key; no key removes the folder's entry. A key of another size is a
// defect.
void set_profile_key(const std::filesystem::path& folder, std::optional<crypto::Secret> key);

// The key of the deepest registered folder that holds `file`, matched by whole path
// components; between equally deep folders the later registration wins.
std::optional<crypto::Secret> profile_key_for(const std::filesystem::path& file);

// The file's contents, decrypted when it is stored encrypted. No value when the file doesn't
// exist. Throws `Error`: the operating system's error for any other I/O failure; "this profile
// is encrypted, and its key isn't available"; "a profile file is truncated"; "a profile file
// doesn't decrypt with this profile's key"; "a profile file isn't encrypted, though this
// profile has a key".
std::optional<Bytes> read_profile_file(const std::filesystem::path& file);

// A file as it lies on disk, read without any key: `encrypted`, or plain with its contents.
// No value when the file doesn't exist. Throws `Error` with the operating system's error. For
// the few places that must tell a plain file from an encrypted one whatever key is registered
// (encrypting a profile kept plain); everything else reads through `read_profile_file`.
struct StoredFile {
  bool encrypted = false;
  Bytes contents;  // empty when encrypted
};
std::optional<StoredFile> read_stored_profile_file(const std::filesystem::path& file);

// Replaces the file with `contents`, encrypted when its folder has a key. The parent folder
// must exist. Throws `Error` with the operating system's error, or "encrypting a profile
// file"; a failing random source is a defect.
void write_profile_file(const std::filesystem::path& file, std::span<const std::uint8_t> contents);
inline void write_profile_file(const std::filesystem::path& file, std::string_view contents) {
  write_profile_file(
      file, std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
}

// Replaces the file with `contents` stored plain, whatever key its folder has, exactly as a
// folder without a key would store them.
void write_plain_profile_file(const std::filesystem::path& file,
                              std::span<const std::uint8_t> contents);

// Replaces the file with the pieces joined, exactly as `write_profile_file` would with the
// joined contents, without joining them: the pieces are encrypted a chunk at a time straight
// into the temporary file, so a large file is never held whole twice (the caller's pieces
// stay the only copy). The pieces must stay alive and unchanged during the call.
void write_profile_pieces(const std::filesystem::path& file,
                          std::span<const std::string_view> pieces);

// Writes `file` under its own name, which no file that counts yet may have: the pieces are
// stored as `write_profile_pieces` stores them and brought to stable storage (unless not
// `durable`: then the caller does, with `sync_profile_file_system`), without a temporary
// sibling or a rename. A file already there by that name (left by a write that stopped before
// it counted) is replaced. The new name itself is durable only once its folder is synced
// (`sync_profile_folder`); what names the file must be written after that. On a failure the
// partial file is removed.
void write_new_profile_pieces(const std::filesystem::path& file,
                              std::span<const std::string_view> pieces, bool durable = true);

// Brings the folder's entries (new names, renames, removals) to stable storage.
void sync_profile_folder(const std::filesystem::path& folder);

// Brings everything written on the file system that holds `folder` to stable storage: one
// call in place of a sync per file, for a writer of many files at once.
void sync_profile_file_system(const std::filesystem::path& folder);

// Removes a file that nothing names any more. Tells whether it was there to remove; any other
// failure is ignored, since a file left behind only costs its space until it is swept.
bool remove_profile_file(const std::filesystem::path& file);

// Reads `source` with its folder's key and writes the plaintext to `destination` under the
// destination's key, which is how a profile is re-keyed when imported into another folder.
// Gives the number of content bytes copied. A missing source is an error naming it.
std::size_t copy_profile_file(const std::filesystem::path& source,
                              const std::filesystem::path& destination);

// Deletes the folder's oldest entries until their total size is at or below `limit` bytes.
// Entries that can't be deleted (subfolders, files gone meanwhile) are skipped and still
// count. A folder that can't be listed is left alone. Never throws for I/O.
void trim_folder(const std::filesystem::path& folder, std::uint64_t limit);

// ---- For crash tests ------------------------------------------------------------------------

// The moments of a write, in order: nothing touched yet; the temporary sibling created empty;
// half the bytes in it; all of them in it and on stable storage; renamed over the target;
// the rename on stable storage. A file written under its own name (`write_new_profile_pieces`)
// has only the first four, its own file taking the temporary sibling's place. A removal has
// one step, `removed`, once the file is gone.
enum class WriteStep : std::uint8_t {
  start,
  opened,
  half_written,
  written,
  renamed,
  done,
  removed
};
using WriteProbe = void (*)(const std::filesystem::path& file, WriteStep step);

// Calls `probe` at every step of every write of this process (none: no calls), so a test can
// stop a writer at an exact point and kill it there. Set it before any write starts.
void set_write_probe(WriteProbe probe);

}  // namespace corvane::platform
