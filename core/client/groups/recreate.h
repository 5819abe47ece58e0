// Re-creating a group that can no longer be changed, and each member's choice about the new
// group: switch the old chat over to it, or keep the two apart.
//
// The re-creator's chat moves onto the new group at once. Every other member's device joins
// the new group as a chat of its own, linked to the old chat as its successor only when the
// new group holds nobody who wasn't in the old one; the member then switches or keeps. A
// re-creation or a switch that fails leaves the chats as they were.
//
// Threads: called under the account's core mutex; blocks on key-package claims, the own chain,
// the homeserver, the hub and the save.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::groups {

// What the chat list shows about the group that re-created a chat's group. `extra` are
// people of the successor group who weren't in the old one (a switch is refused while there
// are any), `missing` people of the old group not in the successor; both in identity-ID order.
struct SuccessorInfo {
  ChatKey chat;
  std::string by;
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::vector<std::string> admins;
  bool admins_changed = false;

  bool operator==(const SuccessorInfo&) const = default;
};

// None when the chat has no successor, either chat has no group here, or a group can't be
// read: one damaged group never stops the chat list.
std::optional<SuccessorInfo> successor_info(Client& client, std::string_view chat);

struct RecreatePeople {
  std::vector<std::string> contacts;
  std::vector<std::string> others;
};

// Splits the people, in the set's order, into contacts and everyone else. Pure.
RecreatePeople recreate_members(const std::set<std::string>& people,
                                const std::map<std::string, Peer>& peers);

// A new group with this account as its only admin and the old group in `replaces`, its
// contacts' devices and the own other devices added; the chat moves onto it. Answers the
// people left out ("@" + handle). Saves the profile.
std::vector<std::string> recreate_group(Client& client, std::string_view chat);

// The membership commit that adds the key packages' devices, sent through the hub. No retry,
// no notes, no save.
void commit_add_devices(Client& client, std::span<const std::uint8_t> group,
                        const std::vector<Bytes>& key_packages);

// The old chat moves onto its successor's group and takes in the successor chat. Saves.
void switch_group(Client& client, std::string_view chat);

// The link to the successor is dropped; the two chats stay apart. Saves.
void keep_group(Client& client, std::string_view chat);

}  // namespace corvane::client::groups
