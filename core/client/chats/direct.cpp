/*
 * Builds the MLS group behind a direct chat and can do so again for a chat that needs a fresh
 * start. Key packages for the contact and for this account's other devices are gathered, the group
 * is registered with the hub, and one commit adds them all. The chat is pointed at the group only
 * after that commit is accepted, so a failure on the way leaves it on the group it had.
 * `restart_chat` wraps this with the contact checks, a note and the final save.
 */
#include "core/client/chats/direct.h"

#include "core/client/chains.h"
#include "core/client/chats/chats.h"
#include "core/client/chats/send.h"
#include "core/client/contacts/contacts.h"
#include "core/client/store/store.h"
#include "crypto/random.h"

namespace corvane::client::chats {

void create_direct_group(Client& client, std::string_view contact_id, std::string_view handle) {
  const std::string contact(contact_id);
  std::vector<Bytes> packages = contacts::claim_key_packages(client, contact, {}, std::nullopt);
  // Checked before anything is created, so a contact without packages leaves no group behind, here
  // or on the hub.
  if (packages.empty()) throw Error::composed(fill("{} has no key packages", {handle}));

  const Bytes group = crypto::random_bytes(32);
  mls::GroupExtension extension;
  extension.kind = "direct";
  extension.hub = client.server;
  extension.since = {{client.id, 0}, {contact, 0}};
  const Bytes epoch_key = mls::create_group(client.mls, group, extension);

  json::JsonValue body = json::JsonValue::object();
  body.set("group", json::JsonValue::bytes(group));
  body.set("kind", "direct");
  body.set("epoch-key", json::JsonValue::bytes(epoch_key));
  // Must come before `send_commit`, which posts its commit to this same server for a group the
  // server has to know by then.
  client.api.request("POST", "groups/create", body);

  const PeerChain own = fetch_peer_chain(client, client.id, "", false);
  std::vector<identity::DeviceKey> others;
  for (const auto& [key, name] : own.state.devices)
    if (key != client.device_key) others.push_back(key);
  // With no other device the claim is skipped. The contact's claim above passes an empty list to
  // get every device, so an empty `others` must not be passed as if it meant none.
  if (!others.empty()) {
    auto mine = contacts::claim_key_packages(client, client.id, others, std::nullopt);
    packages.insert(packages.end(), mine.begin(), mine.end());
  }

  mls::CommitOutput commit = mls::commit_members(client.mls, group, packages, {}, std::nullopt);
  // Throws unless the hub took the commit, so the contact record and the chat's group below change
  // only on success. The welcome also goes to this account, for its other devices.
  send_commit(client, group, std::move(commit), {contact, client.id});

  client.peers[contact] = Peer{std::string(handle), std::nullopt, PeerState::contact};
  direct_chat(client, contact).group = group;
}

void restart_chat(Client& client, std::string_view chat) {
  const ChatKey key = resolve_chat(client, chat);
  std::string contact;
  // The peer stored on the chat is preferred. A `d:` key without one, as `resolve_chat` gives for
  // a contact with no chat yet, still yields the contact's ID; anything else is a group chat and
  // is refused.
  const auto found = client.chats.find(key);
  if (found != client.chats.end() && found->second.peer)
    contact = *found->second.peer;
  else if (key.starts_with("d:"))
    contact = key.substr(2);
  else
    throw Error::literal("only direct chats can be restarted this way");

  const auto peer = client.peers.find(contact);
  if (peer == client.peers.end()) throw Error::composed(fill("{} isn't a contact", {contact}));
  if (peer->second.state != PeerState::contact)
    throw Error::composed(fill("{} isn't a contact yet", {peer->second.handle}));
  // A copy: creating the group replaces the contact's record.
  const std::string handle = peer->second.handle;

  create_direct_group(client, contact, handle);
  add_note(client, key, "You restarted this chat. Every device on both sides is in it now.");
  // `send_commit` saved before posting, when the chat didn't point at the new group yet. This save
  // is what puts that link, the contact record and the note on disk.
  store::save_profile(client);
}

}  // namespace corvane::client::chats
