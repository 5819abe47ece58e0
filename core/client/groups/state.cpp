/*
 * Answers questions about a group chat from what this device already holds. The chat entry gives
 * the group's ID and the times behind the stuck check, the MLS store gives the extension and the
 * member leaves, and the peer map gives the contact flag. `members` joins these: it counts leaves
 * per person, has `collect_members` build the rows, then sorts them.
 */
#include "core/client/groups/state.h"

#include <algorithm>

#include "core/client/chats/chats.h"
#include "core/platform/clock.h"

namespace corvane::client::groups {

namespace {

// Null for an unknown key; otherwise a pointer into the client's own map, good only while that
// entry stays there.
const Chat* find_chat(const Client& client, std::string_view key) {
  const auto found = client.chats.find(std::string(key));
  return found == client.chats.end() ? nullptr : &found->second;
}

}  // namespace

bool is_stuck(const Client& client, std::string_view key) {
  return is_stuck_at(client, key, platform::now());
}

// A frozen chat is stuck whatever the time. Otherwise a time of 0 means nothing is pending, and
// the limit itself counts: with `fail_since` 1000 the chat is stuck from 4600, not at 4599.
bool is_stuck_at(const Client& client, std::string_view key, std::uint64_t now) {
  const Chat* chat = find_chat(client, key);
  if (chat == nullptr) return false;
  if (!chat->frozen.empty()) return true;
  // Compared as elapsed time so that a stored time from the future never wraps around.
  const auto older_than = [now](std::uint64_t since, std::uint64_t span) {
    return since != 0 && now >= since && now - since >= span;
  };
  return older_than(chat->fail_since, stuck_after_failing) ||
         older_than(chat->undecided_since, stuck_after_undecided);
}

std::optional<mls::GroupExtension> chat_group_extension(Client& client, std::string_view key) {
  const Chat* chat = find_chat(client, key);
  if (chat == nullptr || !chat->group) return std::nullopt;
  try {
    return mls::group_extension(client.mls, *chat->group);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::vector<GroupMember> collect_members(const Client& client, const mls::GroupExtension& extension,
                                         const std::map<std::string, std::uint64_t>& devices) {
  std::vector<GroupMember> rows;
  rows.reserve(devices.size());
  for (const auto& [id, count] : devices) {
    GroupMember row;
    row.id = id;
    row.handle = handle_of(client, id);
    row.devices = count;
    row.admin = std::find(extension.admins.begin(), extension.admins.end(), id) !=
                extension.admins.end();
    if (const auto since = extension.since.find(id); since != extension.since.end())
      row.since = since->second;
    const auto peer = client.peers.find(id);
    row.contact = peer != client.peers.end() && peer->second.state == PeerState::contact;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<GroupMember> members(Client& client, std::string_view chat) {
  const ChatKey key = chats::resolve_chat(client, chat);
  const Chat* found = find_chat(client, key);
  if (found == nullptr || !found->group) throw Error::literal("no such group");
  const Bytes group = *found->group;
  const mls::GroupExtension extension = mls::group_extension(client.mls, group);
  std::map<std::string, std::uint64_t> devices;
  // The member list has an entry per device, so a person with three devices ends with a count of 3
  // and one row.
  for (const auto& m : mls::group_members(client.mls, group)) ++devices[m.identity_id];
  std::vector<GroupMember> rows = collect_members(client, extension, devices);
  // People with the same `since` and handle keep the identity-ID order the map gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const GroupMember& a, const GroupMember& b) {
    if (a.since != b.since) return a.since < b.since;
    return a.handle < b.handle;
  });
  return rows;
}

}  // namespace corvane::client::groups
