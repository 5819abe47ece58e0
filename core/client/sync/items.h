// Dispatching inbox items: each item goes to the module that owns its kind.
//
// Threads: called under the account's core mutex for the whole batch.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::sync {

// Hands each item to its owner, in order, after trying again a link bundle an earlier pass
// kept. A failing item becomes the note "skipped an item: {}" and the batch goes on.
std::vector<ClientEvent> handle_items(Client& client, const json::Array& items);

// Hands one item to its owner, its events appended to `events`. An item that isn't an object
// with members, or that is neither a notice nor a delivery, is passed over; a failing item
// throws, after whatever events it raised on the way.
void handle_item(Client& client, const json::JsonValue& item, std::vector<ClientEvent>& events);

// The cursor of the last item that has one.
std::optional<std::string> last_cursor(const json::Array& items);

}  // namespace corvane::client::sync
