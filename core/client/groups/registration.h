// Making a new group and registering it on the account's own homeserver, its hub.
//
// The group ID is drawn at random; a server that answers 409 has that ID already, and a new
// one is drawn, a few times at most. Whatever fails, the MLS store is left as it was before:
// no group stays behind under an ID the server refused.
//
// Threads: called under the account's core mutex; blocks on the server.
#pragma once

#include "core/client/mod.h"

namespace corvane::client::groups {

// Draws of a group ID before a creation gives up on a server that takes none.
inline constexpr int max_group_id_draws = 5;

// The 32-byte ID of a group made with `extension` at epoch 0 and registered with
// "groups/create" ({group, kind, epoch-key}); "the server refused {} group IDs in a row" when
// every draw was taken, else the first other failure.
Bytes create_registered_group(Client& client, const mls::GroupExtension& extension);

}  // namespace corvane::client::groups
