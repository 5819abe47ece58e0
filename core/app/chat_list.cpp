/*
 * Builds the interface's chat list from the client's state. chats_json first turns each chat into
 * an entry through conversation_json, then adds an entry through contact_json for each peer that
 * has no direct chat yet. The small helpers look up one detail each and mostly answer null when
 * the client holds nothing about it. Names, presence, nicknames and profile cards are looked up by
 * the peer's identity ID, while the group, title and verification calls take the chat key.
 */
#include "core/app/chat_list.h"

#include <cstdint>
#include <string>

#include "core/app/messages.h"
#include "core/client/chats/chats.h"
#include "core/client/groups/recreate.h"
#include "core/client/groups/state.h"
#include "core/client/profiles/profiles.h"
#include "core/client/verify/rounds.h"
#include "core/identity/identity.h"

namespace corvane::app {
namespace {

using client::Chat;
using client::Client;

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json presence_or_null(const Client& client, std::string_view id) {
  auto presence = presence_json(client, id);
  return presence ? std::move(*presence) : Json(nullptr);
}

Json nickname_of(const Client& client, const std::string& id) {
  auto it = client.account.nicknames.find(id);
  if (it == client.account.nicknames.end()) return nullptr;
  return it->second;
}

// Looks only at the cards the client already holds. The pointer leads into client.profiles and is
// good only while that entry stays there.
const client::profiles::ProfileCard* cached_card(const Client& client, const std::string& id) {
  auto it = client.profiles.find(id);
  return it == client.profiles.end() ? nullptr : &it->second;
}

// Three answers: null without a verification record, "yes" with one, and "changed" when the record
// is marked as changed.
Json verified_word(const Client& client, const std::string& id) {
  auto it = client.verified.find(id);
  if (it == client.verified.end()) return nullptr;
  return it->second.changed ? "changed" : "yes";
}

// The first four bytes of the picture's SHA-256, big-endian: changes whenever the picture does,
// so the interface knows to fetch it again.
std::uint64_t picture_version(const client::GroupPicture& picture) {
  const identity::Digest digest = identity::sha256(picture.data);
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would not
  // fit after moving 24 bits. Bytes 01 02 03 04 give 16909060.
  return (std::uint64_t{digest[0]} << 24) | (std::uint64_t{digest[1]} << 16) |
         (std::uint64_t{digest[2]} << 8) | std::uint64_t{digest[3]};
}

// seen is the index of the first message not yet seen. With seen at 3 and six messages, 3, 4 and 5
// are looked at; if one of them is the user's own and one is deleted, the count is 1. A seen
// beyond the end counts as nothing unread.
std::uint64_t unread_count(const Chat& chat) {
  if (chat.seen > chat.messages.size()) return 0;
  std::uint64_t count = 0;
  for (std::size_t i = chat.seen; i < chat.messages.size(); ++i) {
    const client::Message& m = chat.messages[i];
    if (!m.out && !m.system && !m.deleted) ++count;
  }
  return count;
}

bool receipt_question(const Chat& chat) {
  // Tests whether a choice exists, not what it is: a stored "no" settles the question just as a
  // "yes" does. Only while there is no choice can an incoming message that asks for a receipt
  // raise it.
  if (chat.send_receipts) return false;
  for (const client::Message& m : chat.messages)
    if (!m.out && m.ask_receipt) return true;
  return false;
}

// Groups, chats without a peer and peers the client has no record of all read as "contact"; only a
// known peer of a direct chat shows its own state.
std::string_view contact_state(const Client& client, const Chat& chat) {
  if (chat.kind == client::ChatKind::group || !chat.peer) return "contact";
  auto it = client.peers.find(*chat.peer);
  if (it == client.peers.end()) return "contact";
  return client::peer_state_name(it->second.state);
}

Json successor_json(Client& client, std::string_view key) {
  auto info = client::groups::successor_info(client, key);
  if (!info) return nullptr;
  Json o = Json::object();
  o["chat"] = info->chat;
  o["by"] = info->by;
  o["missing"] = info->missing;
  o["admins"] = info->admins;
  o["admins_changed"] = info->admins_changed;
  return o;
}

Json group_json(Client& client, std::string_view key) {
  auto extension = client::groups::chat_group_extension(client, key);
  // A chat without the extension, or with one of another kind, has a null group entry, so this can
  // be called for every chat.
  if (!extension || extension->kind != "group") return nullptr;
  std::uint64_t people = 0;
  try {
    people = client::groups::members(client, key).size();
  } catch (const Error&) {
    // A group whose members can't be read still gets its entry; it just shows nobody.
  }
  bool admin = false;
  // Being an admin is decided by the user's own identity ID standing in the extension's list, so
  // it doesn't depend on the member list being readable.
  for (const std::string& a : extension->admins)
    if (a == client.id) admin = true;
  Json o = Json::object();
  o["people"] = people;
  o["admin"] = admin;
  o["hub"] = extension->hub;
  o["hub_is_mine"] = extension->hub == client.server;
  o["successor"] = successor_json(client, key);
  return o;
}

Json conversation_json(Client& client, const std::string& key, const Chat& chat) {
  // Every kind other than group is shown as direct, so a new kind would be too unless it is
  // handled here.
  const bool direct = chat.kind != client::ChatKind::group;
  const client::profiles::ProfileCard* card = chat.peer ? cached_card(client, *chat.peer) : nullptr;
  const auto outcome = client::verify::shown_code(client, key);

  Json o = Json::object();
  o["chat"] = key;
  o["kind"] = direct ? "direct" : "group";
  o["title"] = client::chat_title(client, key);
  o["handle"] = direct && chat.peer ? Json(client::handle_of(client, *chat.peer)) : Json(nullptr);
  o["state"] = contact_state(client, chat);
  o["chat_ready"] = chat.group.has_value();
  o["needs_restart"] = client::chats::chat_unready(client, key);
  // The emptiness test must stay in front, since back() on an empty list is undefined.
  o["last"] = chat.messages.empty() ? Json(nullptr) : message_json(client, chat.messages.back());
  o["ask_receipts"] = chat.ask_receipts;
  // Null tells the interface that no choice has been made, which is different from false.
  o["send_receipts"] = chat.send_receipts ? Json(*chat.send_receipts) : Json(nullptr);
  o["receipt_question"] = receipt_question(chat);
  o["unread"] = unread_count(chat);
  o["verified"] = chat.peer ? verified_word(client, *chat.peer) : Json(nullptr);
  // An absent outcome and one holding monostate both mean there is nothing to show.
  o["verifying"] = outcome && !std::holds_alternative<std::monostate>(*outcome);
  o["nickname"] = chat.peer ? nickname_of(client, *chat.peer) : Json(nullptr);
  o["topic"] = chat.topic;
  // A chat counts as left as soon as leaving has begun, not only once it is done.
  o["left"] = chat.left || chat.leaving;
  o["stuck"] = client::groups::is_stuck(client, key);
  o["frozen"] = chat.frozen;
  o["group"] = group_json(client, key);
  o["peer"] = chat.peer ? Json(*chat.peer) : Json(nullptr);
  o["presence"] = chat.peer ? presence_or_null(client, *chat.peer) : Json(nullptr);
  o["profile_name"] =
      chat.peer ? text_or_null(client::profiles::display_name(client, *chat.peer)) : Json(nullptr);
  // The chat's own picture goes before the peer's avatar. The version must come from the same
  // source as the picture: part of the picture's hash here, the card's own number below, and 0
  // without a card.
  if (chat.picture) {
    o["has_avatar"] = true;
    o["profile_v"] = picture_version(*chat.picture);
  } else {
    o["has_avatar"] = card && card->avatar.has_value();
    o["profile_v"] = card ? card->v : std::uint64_t{0};
  }
  return o;
}

Json contact_json(const Client& client, const std::string& id, const client::Peer& peer) {
  const client::profiles::ProfileCard* card = cached_card(client, id);
  Json o = Json::object();
  o["chat"] = "d:" + id;
  o["kind"] = "direct";
  o["title"] = peer.handle;
  o["handle"] = peer.handle;
  o["state"] = client::peer_state_name(peer.state);
  o["chat_ready"] = false;
  // No chat exists for this peer, so one already in the contact state is flagged as needing a
  // restart; peers in other states are not.
  o["needs_restart"] = peer.state == client::PeerState::contact;
  o["last"] = nullptr;
  o["ask_receipts"] = false;
  o["send_receipts"] = nullptr;
  o["receipt_question"] = false;
  o["verified"] = nullptr;
  o["verifying"] = false;
  o["nickname"] = nickname_of(client, id);
  o["topic"] = "";
  o["left"] = false;
  o["stuck"] = false;
  o["frozen"] = "";
  o["group"] = nullptr;
  o["peer"] = id;
  o["presence"] = presence_or_null(client, id);
  o["profile_name"] = text_or_null(client::profiles::display_name(client, id));
  o["has_avatar"] = card && card->avatar.has_value();
  o["profile_v"] = card ? card->v : std::uint64_t{0};
  return o;
}

}  // namespace

Json chats_json(Client& client) {
  Json list = Json::array();
  // Each entry is converted while the loop holds a reference to it, and the client is passed on as
  // changeable, so nothing called from conversation_json may erase that chat.
  for (const auto& [key, chat] : client.chats) list.push_back(conversation_json(client, key, chat));
  for (const auto& [id, peer] : client.peers) {
    // Direct chats are keyed "d:" plus the identity ID. A peer abc with a chat d:abc was listed by
    // the first loop and would otherwise appear twice.
    if (client.chats.contains("d:" + id)) continue;
    list.push_back(contact_json(client, id, peer));
  }
  return list;
}

// Nothing, rather than a null value, when no presence is known, so callers can tell the two apart;
// presence_or_null makes it null for list entries.
std::optional<Json> presence_json(const Client& client, std::string_view id) {
  auto it = client.contact_presence.find(std::string(id));
  if (it == client.contact_presence.end()) return std::nullopt;
  Json o = Json::object();
  o["state"] = it->second.state;
  o["status"] = it->second.status;
  o["ts"] = it->second.ts;
  return o;
}

}  // namespace corvane::app
