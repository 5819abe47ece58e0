// The contact list as the account's server keeps it, read into this device's contact map.
//
// Another device of the account may have added, answered or blocked someone; the server's
// list is how this device learns of it.
//
// Threads: called under the account's core mutex; blocks on the server.
#pragma once

#include "core/client/mod.h"

namespace corvane::client::devices {

// Reads the server's contact list into the contact map; entries it doesn't name stay.
// Doesn't save.
void sync_contacts(Client& client);

}  // namespace corvane::client::devices
