// Getting an account back with its 12 recovery words, on a new profile folder, after every
// device of it is lost.
//
// The recovery key of the chain's current generation signs one entry that adds this device as
// "Recovered device", takes every other device off and commits to the next recovery key; the
// new device then signs in, takes back its contacts and the account key, and reads the
// account data. When the account keeps a history backup, the history is restored from it
// (a failure there is only a notice) and this device becomes the one that makes the backups.
// A recovery that fails leaves the folder without "state.json", so it can be run again.
//
// Threads: no client of the folder exists yet; the caller holds the profile's core mutex.
// Blocks on the homeserver.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::devices {

// Fails with "there's already an account here" before any request, with the recovery-code
// parser's text for words that aren't a code, and with "those words don't match this
// account's recovery code" (nothing posted) for another code's words.
Client recover(const std::filesystem::path& folder, std::string_view server,
               std::string_view handle, std::string_view words);

}  // namespace corvane::client::devices
