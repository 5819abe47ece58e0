// Encrypting a profile that was kept plain, once a key for it exists.
//
// A profile saved while no keychain answered is plain; when a keychain later gives its folder
// a new key, every file of the profile is rewritten under that key. A folder with a key
// refuses plain files, so a conversion stopped halfway must not leave a mix that opens
// neither way. The conversion therefore runs in two steps around the keychain:
//
//   begin_encrypting   lists every plain file with the SHA-256 of its contents in
//                      "encrypting.json", authenticated with an HMAC under the new key, and
//                      writes nothing else; the folder still opens plain
//   (the caller stores the key in the keychain, then registers it for the folder)
//   finish_encrypting  rewrites each listed file under the key, "state.json" last, then
//                      removes the list
//
// A file is replaced whole by each rewrite, so at any moment each listed file is either its
// old plain self (whose hash the list holds) or encrypted under the key. With the key, the
// list lets exactly those plain files through, and nothing else: a list that doesn't verify
// under the key, or a plain file whose contents differ from the listed ones, is refused, so
// whoever can write the folder without knowing the key still can't hand the profile a state
// of their choosing. Without the key (the keychain never got it) the list is inert and the
// folder opens plain as before.
//
// Threads: under the account's core mutex, before anything else reads the folder.
#pragma once

#include <filesystem>

#include "crypto/secret.h"

namespace corvane::client::store {

// The file that lists a conversion in progress.
inline constexpr const char* encrypting_file = "encrypting.json";

// Lists the folder's plain profile files for encryption under `key`. Gives false, and writes
// nothing, when the folder holds no plain profile file. Throws `Error` when a file can't be
// read or the list can't be written.
bool begin_encrypting(const std::filesystem::path& folder, const crypto::Secret& key);

// Forgets a conversion begun for a key that never reached the keychain. Never throws.
void cancel_encrypting(const std::filesystem::path& folder);

// Finishes a conversion begun in the folder, under the key now registered for it. Does
// nothing when there is none, or no key is registered (the folder is then read plain), or the
// list doesn't verify under the key (the files then read as they are). Throws `Error` when a
// listed file changed since it was listed ("a profile file changed while it was being
// encrypted"), or can't be read or written; what is done stays done, and the next call goes on.
void finish_encrypting(const std::filesystem::path& folder);

}  // namespace corvane::client::store
