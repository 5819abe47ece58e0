// The account data document as the homeserver keeps it: encrypted under the account key, with
// a version that grows by one per write.
//
// Threads: called under the account's core mutex; blocks on the server.
#pragma once

#include "core/client/mod.h"

namespace corvane::client::backup {

// Reads the server's copy into the client's document and `account_version`; doesn't save.
// Without an account key nothing can be read and nothing is asked; a version of 0 (nothing
// written yet) changes nothing. A version older than the one already held is refused, so a
// server can't hand back an outdated document, and one that doesn't decrypt fails with "your
// homeserver served account data that doesn't decrypt".
void fetch_account_data(Client& client);

}  // namespace corvane::client::backup
