/*
 * Builds a new group in an order that can be undone. Names are checked and key packages claimed
 * before anything is created, then the group is registered, its chat entered and everyone added in
 * one commit. If that commit or the group's details fail to go out, the chat, the MLS state and
 * the new events are put back as they were and the hub registration is given up. Notes and the
 * save come only once the group stands.
 */
#include "core/client/groups/create.h"

#include <set>

#include "core/client/chains.h"
#include "core/client/chats/chats.h"
#include "core/client/contacts/contacts.h"
#include "core/client/groups/lookups.h"
#include "core/client/groups/membership.h"
#include "core/client/groups/registration.h"
#include "core/client/groups/rules.h"
#include "core/client/groups/unregister.h"
#include "core/client/store/store.h"
#include "core/unicode.h"

namespace corvane::client::groups {

namespace {

// The packages of the account's devices other than this one. Only the own chain must be
// readable; a device that can't be claimed for is simply not added.
std::vector<Bytes> own_other_devices(Client& client) {
  const PeerChain own = fetch_peer_chain(client, client.id, "", false);
  std::vector<identity::DeviceKey> others;
  for (const auto& [key, name] : own.state.devices)
    if (key != client.device_key) others.push_back(key);
  if (others.empty()) return {};
  try {
    return contacts::claim_key_packages(client, client.id, others, std::nullopt);
  } catch (const Error&) {
    return {};
  }
}

}  // namespace

ChatKey create_group(Client& client, std::string_view name,
                     const std::vector<std::string>& members) {
  const std::string trimmed(unicode::trim_white_space(name));
  if (unicode::scalar_count(trimmed) > max_group_name)
    throw Error::composed(
        fill("a group name is at most {} characters", {std::to_string(max_group_name)}));

  // A set, so a person given twice, say by handle and by ID, is claimed for and added once.
  std::set<std::string> people;
  for (const auto& who : members) people.insert(resolve_person(client, who));
  if (people.empty()) throw Error::literal("a group needs at least one other person");
  // The creator takes one of the places, so at most `max_people` - 1 others pass.
  if (people.size() >= max_people)
    throw Error::composed(fill("a group has at most {} people", {std::to_string(max_people)}));

  std::vector<Bytes> packages;
  std::vector<std::string> unreachable;
  for (const auto& id : people) {
    std::vector<Bytes> claimed;
    try {
      claimed = contacts::claim_key_packages(client, id, {}, std::nullopt);
    } catch (const Error&) {
    }
    // A failed claim and an empty answer are treated alike: the person is left out and named
    // later, and the others still go ahead.
    if (claimed.empty())
      unreachable.push_back("@" + handle_of(client, id));
    else
      packages.insert(packages.end(), claimed.begin(), claimed.end());
  }
  if (packages.empty()) throw Error::composed(fill("couldn't reach {}", {comma_list(unreachable)}));
  // Added after the empty check on purpose: the creator's own devices alone don't make a group
  // worth creating.
  for (auto& package : own_other_devices(client)) packages.push_back(std::move(package));

  mls::GroupExtension extension;
  extension.kind = "group";
  extension.hub = client.server;
  extension.admins = {client.id};
  extension.since = {{client.id, 0}};
  // Taken before the group exists, so putting it back removes every MLS entry this creation wrote.
  const std::map<Bytes, Bytes> mls_before = client.mls.store().entries();
  const Bytes group = create_registered_group(client, extension);

  const ChatKey key = "g:" + json::base64url(group);
  Chat chat;
  chat.kind = ChatKind::group;
  chat.name = trimmed;
  chat.group = group;
  // The chat has to be in place before the commit, because lookups such as chat_of_group find a
  // group only through `client.chats`.
  client.chats[key] = std::move(chat);
  // Marks where this creation's events begin. With 3 queued before and 5 at the failure, the last
  // 2 are dropped and the first 3 stay.
  const std::size_t events_before = client.events.size();
  try {
    membership_commit(client, group, packages, {});
    if (!trimmed.empty()) send_group_meta(client, group);
  } catch (const Error&) {
    // A group with only its creator in it is no chat to keep: the next save of any other
    // operation would write it. Everything this creation made goes, and the hub lets the ID go.
    client.chats.erase(key);
    client.mls.store().replace(mls_before);
    if (client.events.size() > events_before)
      client.events.erase(client.events.begin() + static_cast<std::ptrdiff_t>(events_before),
                          client.events.end());
    unregister_group(client, key, group);
    throw;
  }

  chats::add_note(client, key, "You created this group");
  if (!unreachable.empty())
    chats::add_note(
        client, key,
        fill("Couldn't add {}: no devices to add yet. Try again later.", {comma_list(unreachable)}));
  store::save_profile(client);
  return key;
}

}  // namespace corvane::client::groups
