// Group chats for the client end-to-end tests: a group hubbed on its owner's server, commits
// that add or remove people and change the admins, and the peers that let members take each
// other's Welcomes.
//
// Used from the test's thread only.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "core/client/mod.h"

namespace corvane::test {

// The identity IDs of the group's members, as the client sees them.
std::set<std::string> people(client::Client& c, const Bytes& group);

// Every client knows every other account as a contact, as people who share groups usually
// do; a Welcome from a stranger is refused.
void know_each_other(const std::vector<client::Client*>& clients);

// A commit that adds `who` (all their devices) and removes every device of `gone`, with the
// admins changed as asked. Staged, not sent.
mls::CommitOutput membership_commit(client::Client& c, const Bytes& group,
                                    const std::vector<std::string>& who,
                                    const std::vector<std::string>& gone = {},
                                    const std::vector<std::string>& new_admins = {},
                                    const std::vector<std::string>& no_longer_admins = {});

// A group hubbed on the owner's server with the owner as its only admin and no one else;
// the owner's chat for it is made. The chat key is "g:" + the group ID in base64url.
Bytes create_group(client::Client& owner);

std::string group_key(const Bytes& group);

}  // namespace corvane::test
