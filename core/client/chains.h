// Other accounts' identity chains: downloading, checking and keeping them.
//
// `fetch_peer_chain` is the client's one door to an account's chain: it downloads the chain
// from a homeserver, validates it, reconciles it with the copy this profile already holds
// (a fork is taken only when the recovery key signed it within the allowed window), stores
// the result and refreshes the handle and home caches. It raises the notices a change calls
// for: a contact's recovery, a conflicting history, a device the user never verified.
//
// Threads: called under the account's core mutex; blocks on the server request.
#pragma once
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client {

struct PeerChain {
  identity::Chain entries;
  identity::ChainState state;
};

// A chain as a server handed it over, parsed and replayed once.
struct ServedChain {
  identity::Chain entries;
  std::vector<identity::ChainStep> steps;  // never empty
};

// Parses and validates the "entries" of a server's answer (or a notice's "chain") within
// `identity::served_chain_bounds`; a longer list is refused before any entry is parsed.
ServedChain read_served_chain(const json::Array& entries);

// GET "chain/{id}?home={home}" (with "&fresh=1" when `fresh`). The ID and home are checked
// for their syntax and percent-encoded before they reach the request.
PeerChain fetch_peer_chain(Client& client, std::string_view id, std::string_view home, bool fresh);

// The account's state after its newest entry, always downloaded (without the fresh flag).
identity::ChainState peer_account(Client& client, std::string_view id);

}  // namespace corvane::client
