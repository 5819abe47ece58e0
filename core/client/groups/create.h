// Creating a group chat: the creator makes the group alone, registers it on its own
// homeserver (the group's hub), and adds everyone it could reach in one membership commit
// whose Welcomes travel through the hub; the creator's other devices join in the same commit.
//
// A creation either returns a chat that the other members join, or leaves the account as it
// was: no chat, no MLS group, and no registration kept on the hub.
//
// Threads: called under the account's core mutex; blocks on the server and the hub.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::groups {

// The longest group name, in Unicode scalar values once trimmed.
inline constexpr std::size_t max_group_name = 100;

// Makes a group named `name` (trimmed; may be empty) with the creator and `members` (handles,
// with or without "@", or identity IDs of contacts), and answers its chat key ("g:" and the
// group ID in base64url). People whose key packages can't be claimed are left out and listed
// in a note of the chat. Saves the profile.
ChatKey create_group(Client& client, std::string_view name,
                     const std::vector<std::string>& members);

}  // namespace corvane::client::groups
