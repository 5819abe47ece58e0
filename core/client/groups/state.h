// What the chat list needs to draw a group chat: whether it is stuck, its group's current
// extension, and its members with their handles and flags.
//
// Read-only: nothing here changes state, saves the profile or talks to a server. The chat
// list calls these for every entry, so all but `members` turn a damaged group into a neutral
// answer instead of an error.
//
// Threads: called under the account's core mutex; reads the chat map, the peer map and the
// MLS store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::groups {

// A sending failure this old, in seconds, makes a group stuck.
inline constexpr std::uint64_t stuck_after_failing = 3'600;
// An undecided commit this old, in seconds, makes a group stuck.
inline constexpr std::uint64_t stuck_after_undecided = 86'400;

// One person of a group, as the member list shows them.
struct GroupMember {
  std::string id;
  std::string handle;
  std::uint64_t devices = 0;
  std::uint64_t since = 0;  // 0 when the extension has no entry for the person
  bool admin = false;
  bool contact = false;
  bool operator==(const GroupMember&) const = default;
};

// Whether the chat is frozen by a rule break, has failed to send its commits for an hour or
// more, or has waited a day or more for a commit to be decided. False for an unknown key.
bool is_stuck(const Client& client, std::string_view key);
// The same at the given time (corrected clock seconds).
bool is_stuck_at(const Client& client, std::string_view key, std::uint64_t now);

// The chat's group's current extension; none for an unknown key, a chat without a group or a
// group that can't be read.
std::optional<mls::GroupExtension> chat_group_extension(Client& client, std::string_view key);

// The people of the group the chat argument names (`chats::resolve_chat`), the
// longest-standing first, then by handle. "no such group" for a chat without a group; the
// resolver's and the MLS layer's errors unchanged.
std::vector<GroupMember> members(Client& client, std::string_view chat);

// The rows of `members` before sorting: one per person counted, in identity-ID order.
std::vector<GroupMember> collect_members(const Client& client, const mls::GroupExtension& extension,
                                         const std::map<std::string, std::uint64_t>& devices);

}  // namespace corvane::client::groups
