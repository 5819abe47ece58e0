// The chat list: one object per conversation of the chat map, then one per contact that has
// no conversation yet, built from the account's local state alone (no server is asked).
//
// Every member of a form is present; a lookup that finds nothing gives its neutral value
// (null, false, 0, the empty text, or "contact" for the state), so one damaged chat or group
// never stops the list. The list keeps the order of the stored maps; sorting is the
// interface's.
//
// Threads: called under the account's core mutex. Reads only: nothing is changed or saved
// (the client is non-const only because the group queries read through the MLS store).
#pragma once

#include <optional>
#include <string_view>

#include "core/app/core.h"

namespace corvane::app {

// The array of chat list objects of the signed-in account.
Json chats_json(client::Client& client);

// {"state", "status", "ts"} from the presence cache entry of `id`; none when the cache holds
// no entry for it.
std::optional<Json> presence_json(const client::Client& client, std::string_view id);

}  // namespace corvane::app
