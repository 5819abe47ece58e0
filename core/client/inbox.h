// Inbox sync: pulling the inbox and applying items pushed on the live stream; each pass hands
// its items to their owners and ends with the housekeeping.
//
// A pass acknowledges its items only once the profile holding their effects is saved, so a
// client stopped anywhere in between gets the same items again, and applying them twice
// changes nothing. When that acknowledgement fails, the batch's events wait in the client's
// queue and the next pull acknowledges the batch before it asks for more.
//
// Threads: called under the account's core mutex for the whole pass; blocks on the server.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client {

// One pull pass (no request when `poll` is false: the live stream brings the items). A
// batch of more than 1,024 items is refused ("the server sent {} inbox items at once, …").
std::vector<ClientEvent> sync_inbox(Client& client, bool poll);

struct PushedResult {
  std::vector<ClientEvent> events;
  std::optional<std::string> ack;  // the cursor to acknowledge on the stream
};
PushedResult process_pushed_items(Client& client, const json::Array& items);

struct StreamAddress {
  std::string url;
  std::string token;
};
StreamAddress stream_url(Client& client);

}  // namespace corvane::client
