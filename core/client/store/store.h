// The profile store: a `Client` written into its profile folder and read back.
//
// Since format 4 a chat's history is kept in parts (layout.h): a head per chat key with the
// chat's settings and newest messages and log lines, and sealed segments of older ones that
// are written once and again only when something in them changes. Since format 5 the MLS
// store, the chains and the profile cards are each kept whole in a numbered file beside the
// parts. A save writes only the parts of what changed since this client's last save
// (saved.h), a whole store's file only when its text changed, and "state.json" only when its
// text changed; a message that arrives costs a head of some tens of kilobytes and the MLS
// store, whatever the length of the history.
//
// Crash safety: a part file or a whole store's file is always written under a new number, so
// no file the current "state.json" names is ever written over; "state.json", which names
// every head and the file of each store, is replaced last, and only then are the files it no
// longer names removed. So a save counts at one moment: a crash at any point leaves the
// previous "state.json" with its files whole, or the new one with its, and never group
// secrets of one save beside the history and chat state of another. Leftovers of a stopped
// save are removed by the next client's first save.
//
// The loader never takes a file it couldn't read for an empty one: a file that "state.json"
// or a head names must be there, and one that can't be decrypted or parsed fails the load
// with an error naming it, and nothing is written. Profiles of formats 0 to 2 are converted
// and saved on loading; one of format 3 (whole "chats.json" and "log.json") or 4 (parts) with
// whole "mls.json", "chains.json" and "profiles.json" beside "state.json", which read as
// empty when missing, loads as it is and is carried over to the current layout by its first
// save, which removes the older files once its "state.json" is in place.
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

inline constexpr int format_version = 5;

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
