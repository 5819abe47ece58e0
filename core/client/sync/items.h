// Dispatching inbox items: each item goes to the module that owns its kind.
//
// Threads: called under the account's core mutex for the whole batch.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::sync {

// Hands each item to its owner, in order. A failing item becomes the note "skipped an item:
// {}" and the batch goes on.
std::vector<ClientEvent> handle_items(Client& client, const json::Array& items);

// The cursor of the last item that has one.
std::optional<std::string> last_cursor(const json::Array& items);

}  // namespace corvane::client::sync
