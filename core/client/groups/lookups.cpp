/*
 * Turns the chat, contact or member a user names into the key or identity ID that group operations
 * work with, and throws the text to show when nothing fits. `group_of_chat` comes first in an
 * operation, because `find_member` and `is_admin` need the MLS group bytes it returns. Chats and
 * contacts are looked up in the client's own maps, while membership and admin rights are read from
 * the MLS group itself.
 */
#include "core/client/groups/lookups.h"

#include <algorithm>

#include "core/client/chats/chats.h"
#include "core/client/contacts/contacts.h"
#include "core/unicode.h"

namespace corvane::client::groups {

GroupChat group_of_chat(const Client& client, std::string_view chat) {
  const ChatKey key = chats::resolve_chat(client, chat);
  const auto found = client.chats.find(key);
  if (found == client.chats.end()) throw Error::literal("no such chat");
  const Chat& c = found->second;
  if (c.kind == ChatKind::direct) throw Error::literal("that's a direct chat, not a group");
  // `leaving` stays set while the leave proposals wait for another member's commit, so a second
  // leave is refused in that time too.
  if (c.left || c.leaving) throw Error::literal("you left this group");
  if (!c.group) throw Error::literal("this device isn't in that group yet");
  return {key, *c.group};
}

std::string resolve_person(const Client& client, std::string_view who) {
  // A known identity ID is settled here either way, so it never falls through to the search by
  // handle.
  if (const auto peer = client.peers.find(std::string(who)); peer != client.peers.end()) {
    if (peer->second.state == PeerState::contact) return peer->first;
    throw Error::composed(fill("{} isn't a contact", {peer->second.handle}));
  }
  const contacts::FoundContact found = contacts::find_contact(client, who);
  if (found.peer.state != PeerState::contact)
    throw Error::composed(fill("{} isn't a contact yet", {found.peer.handle}));
  return found.id;
}

std::string find_member(Client& client, std::span<const std::uint8_t> group, std::string_view who) {
  const std::set<std::string> ids = people_of(mls::group_members(client.mls, group));
  while (who.starts_with('@')) who.remove_prefix(1);
  // Handles are stored lower-cased with the full Unicode mapping, so the typed text is
  // lower-cased the same way rather than compared only in its ASCII letters.
  const std::string wanted = unicode::to_lower(who);
  // The ID has to match exactly; ignoring case is for handles.
  for (const auto& id : ids)
    if (id == who || unicode::to_lower(handle_of(client, id)) == wanted) return id;
  throw Error::composed(fill("@{} isn't in this group", {std::string(who)}));
}

bool is_admin(Client& client, std::span<const std::uint8_t> group) {
  try {
    const mls::GroupExtension extension = mls::group_extension(client.mls, group);
    return std::find(extension.admins.begin(), extension.admins.end(), client.id) !=
           extension.admins.end();
  } catch (const Error&) {
    return false;
  }
}

}  // namespace corvane::client::groups
