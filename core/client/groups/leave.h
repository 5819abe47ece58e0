// Taking people out of a group chat: an admin removing a person, and the account leaving.
//
// A removal is one membership commit that takes out every device of the person. A leave is
// this device's Remove proposals, which another member's next commit carries out; when the
// leaver is the group's only admin it first hands admin to the longest-standing other member
// in a commit of its own, and when nobody else is left the group is simply released on its
// hub. A leave is the account's: the proposals name every device of the account, so "nobody
// else" means no other person, whatever devices of this account are still in the group.
//
// Threads: called under the account's core mutex; blocks on the hub.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::groups {

// Removes every device of `who` from the group chat `chat`; only an admin may, and never
// themself ("to leave, use Leave group"). Notes "You removed @{}" and saves the profile.
void remove_member(Client& client, std::string_view chat, std::string_view who);

// Leaves the group chat `chat`: the hand-over commit when this account is the only admin,
// then the leave proposals; or, when no other person is in the group, its release. Notes
// "You left the group" and saves the profile.
void leave_group(Client& client, std::string_view chat);

// Who of `others` takes over a group from its leaving only admin: the lowest `since` epoch
// (a member without one ranks after every epoch), the smaller identity ID on a tie. Nothing
// when `others` is empty.
std::optional<std::string> successor_of(const mls::GroupExtension& extension,
                                        const std::set<std::string>& others);

}  // namespace corvane::client::groups
