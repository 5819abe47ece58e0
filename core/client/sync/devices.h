// Checks on who sent a Welcome, and the words for changes to the user's own chain.
//
// Threads: called under the account's core mutex; the device checks block on chain fetches.
#pragma once
#include <string>
#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::sync {

// Every member device a Welcome names must be one its account has had, and the sender's
// device must be on the sender's account, counted from 30 minutes before it was added until
// an hour after it was removed. On success the sender's identity ID goes into `sender`.
void check_sender_devices(Client& client, const mls::IncomingWelcome& welcome, std::string& sender);

// The notice for an alert about a change to the user's own chain, from the entry's body.
std::string chain_notices(const json::JsonValue& body, std::string_view level);

}  // namespace corvane::client::sync
