// A group chat for the client end-to-end tests, made the way a member's device would make
// one: the group created on the owner's homeserver as its hub, the owner its only admin, every
// device of the other people added in one commit, and each of their devices joined through
// its own inbox pass.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "core/client/mod.h"
#include "tests/e2e/support/group_setup.h"

namespace corvane::test {

// `joiners` are the devices of the people to add (every device of each, in any order); each
// takes its Welcome with `client::sync_inbox`. The owner's device, and every joiner, must
// know the owner as a contact. Throws when a device doesn't join. Answers the group ID.
Bytes make_group_chat(client::Client& owner, const std::vector<client::Client*>& joiners);

}  // namespace corvane::test
