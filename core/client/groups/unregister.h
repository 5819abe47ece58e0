// Releasing a group on its hub: when the account leaves it, and when a re-created group
// takes over a chat.
//
// Threads: called under the account's core mutex; blocks on the hub.
#pragma once

#include <span>

#include "core/client/mod.h"

namespace corvane::client::groups {

// Releases the group on its hub (a failed release is ignored) and marks the chat left.
void unregister_group(Client& client, const ChatKey& key, std::span<const std::uint8_t> group);

// Ends this account's registration in the group on its own server. A group the server no
// longer has this account in (another of its devices released it) counts as released.
void release_group(Client& client, std::span<const std::uint8_t> group);

// Moves the chat onto the group that replaces its own (none for an empty `group`), clearing
// what belonged to the old group, and releases the old group on its hub, a failed release
// ignored. "no such chat" for an unknown key. Doesn't save the profile.
void unregister_chat(Client& client, const ChatKey& key, std::span<const std::uint8_t> group);

}  // namespace corvane::client::groups
