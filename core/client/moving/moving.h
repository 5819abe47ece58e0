// Account moves between homeservers.
//
// Threads: called under the account's core mutex.
#pragma once
#include "core/client/mod.h"

namespace corvane::client::moving {

// Finishes a recorded half-done move: true when it completed one (signed in at the new home
// and saved), false when none was pending or the record was dropped.
bool finish_move(Client& client);

}  // namespace corvane::client::moving
