// Reports: telling this account's homeserver admins about another account, with the messages
// it sent as proof.
//
// Each quoted message goes out as its signed original from this device's history log, the
// record its sender signed, with the hub's delivery ID and the digest of what the hub
// delivered, so an admin can check it wasn't made up. Only a record validly signed by the
// reported account itself counts as its original. Every check runs before the request;
// nothing in the client changes and nothing is saved.
//
// Threads: called under the account's core mutex; blocks on the request.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::media {

// Posts one report about `who` (an identity ID, or a handle with or without leading "@") or
// about whoever sent the quoted `messages` (message IDs of the chat, all from one sender).
// `reason` is trimmed and must not be empty. Fails with a sentence for the user when a check
// fails, or with the request's error.
void report(Client& client, std::string_view chat, const std::vector<std::string>& messages,
            const std::optional<std::string>& who, std::string_view reason, bool forward);

}  // namespace corvane::client::media
