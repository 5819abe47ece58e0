// The stored form of the outbox: the member "outbox" of "state.json", so that a message's
// encrypted delivery counts in the same save as the secret tree it advanced.
//
//   [{"chat": text, "group": bytes (32), "delivery": object, "record": text,
//     "message": text (only when there is one), "tries": integer}, ...]  oldest first
//
// Threads: pure functions over values.
#pragma once

#include <vector>

#include "core/client/records.h"
#include "core/json/json.h"

namespace corvane::client::store {

json::JsonValue write_outbox(const std::vector<OutboxItem>& outbox);

// An element that can't be read is dropped: what it would have sent can't be sent from it.
std::vector<OutboxItem> read_outbox(const json::JsonValue& value);

}  // namespace corvane::client::store
