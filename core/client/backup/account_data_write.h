// Changing the account data document: every change is written as the replacement of the
// version this device last read by the next one, and tried again when another device of the
// account wrote first.
//
// Promises: a device never writes a version it hasn't read; a change is applied afresh to
// the newest document at every attempt, so another device's change made in between is kept;
// a refusal because someone else wrote first is tried again at most five times in all and
// shown only when every attempt met one. After a successful write the client holds the
// written document and version, and the profile is saved.
//
// Threads: called under the account's core mutex; every call blocks on the server.
#pragma once

#include <functional>
#include <string_view>

#include "core/client/backup/account_data.h"
#include "core/client/mod.h"

namespace corvane::client::backup {

// Applies `change` to a copy of the newest document and writes it as the next version. Fails
// with the account key's error, the fetch's error, a refusal other than "someone else wrote
// first", the profile save's error, "your other devices kept changing your settings; try
// again" when all five attempts were overtaken, and, before anything is written, when the
// server's version is the last one a version number can hold.
void write_account_data(Client& client, const std::function<void(AccountData&)>& change);

// A copy of the document, to change without touching the held one.
AccountData account_data_record(const AccountData& data);

// Sets the nickname of a contact, trimmed of white space at both ends; an empty one removes
// it. Longer than 64 characters fails with "a nickname is at most 64 characters".
void set_nickname(Client& client, std::string_view identity_id, std::string_view nickname);

// Replaces the interface's settings whole; anything but an object fails with "settings are an
// object".
void set_settings(Client& client, const json::JsonValue& settings);

// Makes this device the one that makes the history backups, keeping the pointer's segment
// number, and turns its backup on; without a pointer there is no backup to take over and
// nothing is asked. The caller saves the profile.
void claim_backup_device(Client& client);

// Replaces the whole document by `record` (a move carries the document to the new home).
void rewrite_account_data(Client& client, const AccountData& record);

}  // namespace corvane::client::backup
