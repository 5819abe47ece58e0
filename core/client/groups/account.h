// Finding an account wherever it lives: its own homeserver first, then every other server
// this profile knows of.
//
// Threads: called under the account's core mutex; blocks on server requests.
#pragma once
#include <string_view>

#include "core/client/chains.h"

namespace corvane::client::groups {

// The account's chain state, fetched with no home hint first and then with each other known
// home and group hub as the hint, in text order; "couldn't find {}'s account" when none
// answers. A successful fetch has stored the chain and refreshed the caches.
identity::ChainState account_of(Client& client, std::string_view id);

}  // namespace corvane::client::groups
