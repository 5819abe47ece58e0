// Applying the items the page received on an account's live stream.
//
// The page acknowledges on the stream whatever cursor this answers, and the server then
// forgets every item up to it. So the cursor never passes an item that couldn't be read or
// applied: such an item stays on the server, to come again with the next connection or the
// next poll, and it is reported as a note rather than lost without a word. The items after
// it are still applied (an item applied twice changes nothing); only their acknowledgement
// waits.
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
  std::optional<std::string> ack;  // the cursor the page may acknowledge; none: nothing yet
};

// Reads each element of `items` (an array of interface JSON, in arrival order) with the
// strict reader and hands it to its owner; an element that doesn't read or doesn't apply
// becomes the note "skipped an item: {}". Then the housekeeping, the queued events and one
// save, as after every inbox pass; a failed save is the error.
PushedItems apply_stream_items(client::Client& client, const Json& items);

}  // namespace corvane::app
