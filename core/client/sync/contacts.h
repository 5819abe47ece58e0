// Contact requests and declines that reach this account as inbox notices.
//
// A request is believed only when the requester's own chain, carried with it, says a current
// device of theirs signed it; a decline only when the decliner's chain, fetched from their
// home, does. A request never changes the state of someone this account blocked or already
// has as a contact: it can neither unblock them nor turn a contact back into a stranger who
// is asking. The requester's chain carried with a request is merged with the copy this
// device holds, never taken over it, and is bounded like any chain a server hands over.
//
// Threads: called under the account's core mutex; blocks on chain and card fetches.
#pragma once
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::sync {

// The most requests from new accounts that wait for an answer at once; one more is refused.
inline constexpr std::size_t max_waiting_requests = 1'000;

void handle_contact_request(Client& client, const json::JsonValue& notice,
                            std::vector<ClientEvent>& events);
void handle_contact_declined(Client& client, const json::JsonValue& notice,
                             std::vector<ClientEvent>& events);

}  // namespace corvane::client::sync
