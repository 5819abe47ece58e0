// Direct chats: the two-person group that accepting a contact request makes, and starting
// such a chat over in a fresh group.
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

// Starts the direct chat that `chat` names (a chat key or a contact's handle) over in a new
// group holding every device of both accounts, notes it in the chat and saves. The old group
// is left alone: nothing is sent to it and it stays in the store and on its hub.
void restart_chat(Client& client, std::string_view chat);

}  // namespace corvane::client::chats
