// Direct chats: the two-person group that accepting a contact request makes.
//
// Threads: called under the account's core mutex; blocks on the server.
#pragma once
#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::chats {

// Makes the direct chat's MLS group with every device of both accounts, hubbed on this
// account's homeserver, records the contact as accepted and points the chat at the group.
// Doesn't save.
void create_direct_group(Client& client, std::string_view contact_id, std::string_view handle);

}  // namespace corvane::client::chats
