// The call tick: ring expiry, the unanswered call's end, the media key following the group's
// epochs, and the engine's events turned into signals and updates.
//
// Threads: the pump's thread, under the account's core mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::calls {

// Whether a ring has gone unanswered for too long: more than 60 s past its own time by the
// corrected clock `now` (a ring from the future is 0 s old).
bool ring_expired(const Ring& ring, std::uint64_t now);

// Never fails: errors inside become "note" updates or are dropped.
std::vector<ClientEvent> pump(Client& client);

}  // namespace corvane::client::calls
