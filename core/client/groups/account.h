// Finding an account wherever it lives: its own homeserver first, then every other server
// this profile knows of.
//
// Threads: called under the account's core mutex; blocks on server requests.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "core/client/chains.h"

namespace corvane::client::groups {

// The account's chain state, fetched with no home hint first, then with each of `likely` as
// the hint in its order (homes the caller has reason to think of, such as the hub of a group
// being joined), then with each other known home and group hub, in text order; "couldn't
// find {}'s account" when none answers. A successful fetch has stored the chain and refreshed
// the caches; whichever server answered, the chain was checked as the account's own.
identity::ChainState account_of(Client& client, std::string_view id,
                                std::span<const std::string> likely = {});

}  // namespace corvane::client::groups
