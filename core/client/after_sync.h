// The housekeeping after every inbox pass.
//
// Threads: called under the account's core mutex, at the end of a pass; blocks on the server.
#pragma once

#include <vector>

#include "core/client/mod.h"

namespace corvane::client {

// Housekeeping after every pass: own commits whose send had no clear answer settled, devices
// of the accounts in each group brought in line, the removals members asked for committed,
// the adds admins approved for this account carried out, and the history backup refreshed.
// Never fails: problems become events.
void after_sync(Client& client, std::vector<ClientEvent>& events);

}  // namespace corvane::client
