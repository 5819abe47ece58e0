#include "core/client/groups/recreate.h"

#include <algorithm>

#include "core/client/chains.h"
#include "core/client/chats/chats.h"
#include "core/client/contacts/contacts.h"
#include "core/client/groups/membership.h"
#include "core/client/groups/registration.h"
#include "core/client/groups/unregister.h"
#include "core/client/store/store.h"

namespace corvane::client::groups {

namespace {

std::vector<std::string> mentions(const Client& client, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back("@" + handle_of(client, id));
  return out;
}

// The people of the successor group who weren't in the old one, in identity-ID order.
std::vector<std::string> newcomers(Client& client, std::span<const std::uint8_t> old_group,
                                   std::span<const std::uint8_t> new_group) {
  const std::set<std::string> before = people_of(mls::group_members(client.mls, old_group));
  std::vector<std::string> out;
  for (const auto& id : people_of(mls::group_members(client.mls, new_group)))
    if (!before.contains(id)) out.push_back(id);
  return out;
}

}  // namespace

std::optional<SuccessorInfo> successor_info(Client& client, std::string_view chat) {
  const auto found = client.chats.find(std::string(chat));
  if (found == client.chats.end()) return std::nullopt;
  const Chat& old = found->second;
  if (!old.successor || !old.group) return std::nullopt;
  const auto next = client.chats.find(old.successor->key);
  if (next == client.chats.end() || !next->second.group) return std::nullopt;
  try {
    const std::set<std::string> old_people = people_of(mls::group_members(client.mls, *old.group));
    const std::set<std::string> new_people =
        people_of(mls::group_members(client.mls, *next->second.group));
    const mls::GroupExtension old_ext = mls::group_extension(client.mls, *old.group);
    const mls::GroupExtension new_ext = mls::group_extension(client.mls, *next->second.group);
    SuccessorInfo info;
    info.chat = old.successor->key;
    info.by = handle_of(client, old.successor->by);
    for (const auto& id : old_people)
      if (!new_people.contains(id)) info.missing.push_back(handle_of(client, id));
    for (const auto& id : new_people)
      if (!old_people.contains(id)) info.extra.push_back(handle_of(client, id));
    for (const auto& id : new_ext.admins) info.admins.push_back(handle_of(client, id));
    std::vector<std::string> a = old_ext.admins;
    std::vector<std::string> b = new_ext.admins;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    info.admins_changed = a != b;
    return info;
  } catch (const Error&) {
    return std::nullopt;
  }
}

RecreatePeople recreate_members(const std::set<std::string>& people,
                                const std::map<std::string, Peer>& peers) {
  RecreatePeople out;
  for (const auto& id : people) {
    const auto peer = peers.find(id);
    if (peer != peers.end() && peer->second.state == PeerState::contact)
      out.contacts.push_back(id);
    else
      out.others.push_back(id);
  }
  return out;
}

void commit_add_devices(Client& client, std::span<const std::uint8_t> group,
                        const std::vector<Bytes>& key_packages) {
  membership_commit(client, group, key_packages, {});
}

std::vector<std::string> recreate_group(Client& client, std::string_view chat) {
  const ChatKey key = chats::resolve_chat(client, chat);
  const auto found = client.chats.find(key);
  if (found == client.chats.end()) throw Error::literal("no such chat");
  if (found->second.kind != ChatKind::group || found->second.left)
    throw Error::literal("only a group you're in can be re-created");
  if (!found->second.group) throw Error::literal("this device isn't in that group");
  const Bytes old_group = *found->second.group;

  std::set<std::string> people = people_of(mls::group_members(client.mls, old_group));
  people.erase(client.id);
  const RecreatePeople split = recreate_members(people, client.peers);

  std::vector<Bytes> packages;
  for (const auto& id : split.contacts) {
    try {
      auto claimed = contacts::claim_key_packages(client, id, {}, std::nullopt);
      packages.insert(packages.end(), claimed.begin(), claimed.end());
    } catch (const Error&) {
      // Whoever can't be reached now can be added later by a member who knows them.
    }
  }
  const PeerChain own = fetch_peer_chain(client, client.id, "", false);
  std::vector<identity::DeviceKey> mine;
  for (const auto& [device, name] : own.state.devices)
    if (device != client.device_key) mine.push_back(device);
  if (!mine.empty()) {
    try {
      auto claimed = contacts::claim_key_packages(client, client.id, mine, std::nullopt);
      packages.insert(packages.end(), claimed.begin(), claimed.end());
    } catch (const Error&) {
    }
  }

  mls::GroupExtension extension;
  extension.kind = "group";
  extension.hub = client.server;
  extension.admins = {client.id};
  extension.since = {{client.id, 0}};
  extension.replaces = old_group;
  // The whole MLS store as it was, so that a commit that fails leaves no new group behind.
  const std::map<Bytes, Bytes> store_before = client.mls.store().entries();
  const Bytes group = create_registered_group(client, extension);

  // The chat moves onto the new group for the commit (whose effects it records), but the old
  // group stays registered until the new one holds its people: a refused commit puts the chat
  // back as it was, on a group it is still in.
  const Chat chat_before = client.chats.at(key);
  client.chats.at(key).group.reset();
  unregister_chat(client, key, group);
  if (!packages.empty()) {
    try {
      commit_add_devices(client, group, packages);
    } catch (const Error&) {
      // A commit whose answer was lost may be on the hub, Welcomes and all: that one is kept
      // and sent again by the housekeeping, so the chat stays on the new group.
      if (!client.chats.at(key).unsent) {
        client.chats.at(key) = chat_before;
        client.mls.store().replace(store_before);
        try {
          release_group(client, group);
        } catch (const Error&) {
          // Nobody else is in it; an entry left on the own server harms no one.
        }
      }
      throw;
    }
  }
  release_group(client, old_group);
  send_group_meta(client, group);
  chats::add_note(client, key, "You re-created this group");
  const std::vector<std::string> left_out = mentions(client, split.others);
  if (!left_out.empty())
    chats::add_note(client, key,
                    fill("{} aren't your contacts, so they weren't added. Someone who knows "
                         "them can add them, and you approve.",
                         {comma_list(left_out)}));
  store::save_profile(client);
  return left_out;
}

void switch_group(Client& client, std::string_view chat) {
  const ChatKey key = chats::resolve_chat(client, chat);
  Chat* old = chat_mut(client.chats, key);
  if (!old || !old->successor) throw Error::literal("nobody has re-created this group");
  const std::string next_key = old->successor->key;
  // A link to the chat itself (a damaged file) names no other chat to merge.
  if (next_key == key || !client.chats.contains(next_key)) {
    old->successor.reset();
    store::save_profile(client);
    throw Error::literal("the re-created group isn't on this device anymore");
  }
  // Everything is checked and the old group released while the successor chat is still in
  // the chat map, so a switch that fails loses nothing.
  const std::optional<Bytes> next_group = client.chats.at(next_key).group;
  if (!next_group) throw Error::literal("this device isn't in the re-created group");
  if (old->group) {
    const std::vector<std::string> extra =
        mentions(client, newcomers(client, *old->group, *next_group));
    if (!extra.empty())
      throw Error::composed(fill(extra.size() == 1
                                     ? "{} wasn't in this group, so you can't switch to the "
                                       "re-created one"
                                     : "{} weren't in this group, so you can't switch to the "
                                       "re-created one",
                                 {comma_list(extra)}));
  }
  const Chat before = *old;
  try {
    unregister_chat(client, key, *next_group);
  } catch (const Error&) {
    client.chats.at(key) = before;
    throw;
  }
  Chat next = std::move(client.chats.at(next_key));
  client.chats.erase(next_key);
  Chat& moved = client.chats.at(key);
  if (!next.name.empty()) {
    moved.name = next.name;
    moved.topic = next.topic;
  }
  if (next.picture) moved.picture = next.picture;
  moved.messages.insert(moved.messages.end(), std::make_move_iterator(next.messages.begin()),
                        std::make_move_iterator(next.messages.end()));
  chats::add_note(client, key, "You switched to the re-created group");
  store::save_profile(client);
}

void keep_group(Client& client, std::string_view chat) {
  const ChatKey key = chats::resolve_chat(client, chat);
  Chat* c = chat_mut(client.chats, key);
  if (!c) throw Error::literal("no such chat");
  if (!c->successor) throw Error::literal("nobody has re-created this group");
  c->successor.reset();
  chats::add_note(client, key, "You kept this group. The re-created one stays a separate chat.");
  store::save_profile(client);
}

}  // namespace corvane::client::groups
