// Moving a group to the account's own homeserver as its new hub.
//
// The own homeserver is told to host the group from the next epoch on, then a commit that
// changes `hub` goes to the members through the current hub. A move whose commit doesn't go
// through leaves the group as it was: the registration on the own homeserver is withdrawn
// (or the failure says that it couldn't be), and the chat keeps its state.
//
// Threads: called under the account's core mutex; blocks on the homeserver and the hub.
#pragma once

#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::groups {

// Tries of a move whose commit keeps losing the race to other members' commits.
inline constexpr int max_move_tries = 4;

// Registers the group on the own homeserver, commits the hub change, writes "You moved this
// group to {}" and saves the profile. A lost race ("stale-epoch") is caught up and tried
// again, `max_move_tries` times at most.
void move_hub(Client& client, std::string_view chat);

}  // namespace corvane::client::groups
