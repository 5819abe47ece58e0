// The call view: the whole picture of the account's calls for the interface.
//
// Threads: under the account's core mutex; reads the client only.
#pragma once

#include "core/client/mod.h"
#include "core/json/json.h"

namespace corvane::client::calls {

// {"call": object or null, "rings": [...], "ongoing": [...]}.
json::JsonValue view(Client& client);

}  // namespace corvane::client::calls
