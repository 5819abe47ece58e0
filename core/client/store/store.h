// The profile store: a `Client` written into its profile folder and read back.
//
// The saver replaces each file of the profile whole, "state.json" last, so that a crash
// between two files leaves the previous "state.json" beside newer companions, which loads.
// "chats.json" and "log.json", the large ones, are written only when a chat or log list was
// marked as reached for writing since they were last written (or never were by this client,
// or the folder or its key changed); only the marked entries are serialised again, the others
// keep the text they were last written with, and the file goes straight from those texts
// through the cipher to disk. The other files are small and written at every save.
// The loader never takes a file it couldn't read for an empty one: a companion file that is
// missing reads as empty, but one that exists and can't be decrypted or parsed fails the load
// with an error naming it, and nothing is written. Profiles of older formats are converted and
// saved in the current format on loading.
//
// A save never creates the profile folder: one that is gone fails the save and nothing is
// written. What makes an account creates its folder first (`create_private_folder`), private
// to the user (mode 0700).
//
// Threads: called under the account's core mutex. Loading a profile that stores a clock offset
// changes the process-wide corrected clock.
#pragma once
#include <filesystem>

#include "core/client/mod.h"

namespace corvane::client::store {

inline constexpr int format_version = 3;

Client load_profile(const std::filesystem::path& folder);
void save_profile(Client& client);

// Copies the profile in `source` into `target`, re-encrypting every file under the target's
// key, then loads it and brings it online. "state.json" is copied last, so an import that
// fails halfway leaves nothing that loads.
Client import_profile(const std::filesystem::path& source, const std::filesystem::path& target);

// The stored forms of a pending move and of a verified contact's devices. Each reader throws
// the getter's error for a member it can't read.
PendingMove read_entry_record(const json::JsonValue& value);
json::JsonValue write_entry_record(const PendingMove& move);
VerifiedDevices read_devices_record(const json::JsonValue& value);
json::JsonValue write_devices_record(const VerifiedDevices& record);

// Creates the folder and its missing parents with mode 0700.
void create_private_folder(const std::filesystem::path& folder);

}  // namespace corvane::client::store
