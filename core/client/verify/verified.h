// Verified contacts: the devices a contact had when the user verified them, and the chain
// reads that verification relies on.
//
// A code is only worth comparing when both sides hashed the same chain heads, and a verified
// record is only worth keeping while it names the devices the contact really has. Both come
// from `fresh_account`, which always asks the account's home for a copy that no cache served.
//
// Threads: called under the account's core mutex; blocks on the server requests.
#pragma once
#include <string>
#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::verify {

// The account's chain state from a fresh download ("&fresh=1") at its home: the own server
// for the own account, else the home this profile knows for it, else wherever the account is
// found first. The fetch's errors pass through.
identity::ChainState fresh_account(Client& client, std::string_view id);

// Records `contact`'s current devices (from `fresh_account`) as verified now, replacing any
// earlier record, and adds `note` to the chat. A failed fetch changes nothing. Doesn't save.
void mark_verified(Client& client, std::string_view key, std::string_view contact,
                   std::string note);

}  // namespace corvane::client::verify
