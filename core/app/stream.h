// Applying the items the page received on an account's live stream.
//
// The page acknowledges on the stream whatever cursor this answers, and the server then
// forgets every item up to it. An item that can't be read or applied is handled as the inbox
// pass handles one: it becomes a note, is passed over, and its cursor is acknowledged with
// the rest. Holding the cursor back instead would keep the item, and every item after it, on
// the server for good: the page hands items over one at a time, so nothing later of that
// connection could be acknowledged, and each new connection would replay the whole backlog.
//
// Threads: under the account's core mutex; blocks on the server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/app/core.h"

namespace corvane::app {

struct PushedItems {
  std::vector<client::ClientEvent> events;
  std::optional<std::string> ack;  // the cursor the page may acknowledge; none: nothing to
};

// Reads each element of `items` (an array of interface JSON, in arrival order) with the
// strict reader and hands it to its owner; an element that doesn't read or doesn't apply
// becomes the note "skipped an item: {}". Then the housekeeping, the queued events and one
// save, as after every inbox pass; a failed save is the error, and then nothing is to be
// acknowledged. The cursor is the text `cursor` of the last element that has one, whether
// that element applied or not.
PushedItems apply_stream_items(client::Client& client, const Json& items);

}  // namespace corvane::app
