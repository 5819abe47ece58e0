/*
 * Gives a client its starting state and answers the small questions other client code asks of it:
 * what to call a person or chat, where a message is, whether an ID or server name is well formed.
 * Names shown to the user come from `handle_of`, which `mention`, `handle_list` and `chat_title`
 * build on. Message lookups share `find_message`, whose null result means no match. Events pile up
 * in the client's queue until `drain_events` hands them over. The helpers here don't save the
 * profile, so a caller that changes state through them must do that.
 */
#include "core/client/mod.h"

#include <algorithm>
#include <cstring>

#include "crypto/ed25519.h"
#include "crypto/hash.h"

namespace corvane::client {

namespace {

// Indexed by the numeric value of `PeerState`, so the order must follow the enum: `contact` is 2
// and gives the third text.
constexpr std::string_view state_names[] = {"pending-out", "pending-in", "contact", "blocked"};

// One text per alternative of `ClientEvent`, in the variant's order. `Declined` (index 6) and
// `AccountAlert` (index 8) share "account-alert", so the text alone can't tell them apart.
constexpr std::string_view event_kinds[] = {
    "contact-request", "joined", "message",       "sent",     "chat-event", "typing",
    "account-alert",   "verify", "account-alert", "presence", "call",       "note"};

}  // namespace

std::string_view peer_state_name(PeerState state) {
  return state_names[static_cast<std::size_t>(state)];
}

PeerState peer_state_from(std::string_view text) {
  for (std::size_t i = 0; i < std::size(state_names); ++i)
    if (state_names[i] == text) return static_cast<PeerState>(i);
  return PeerState::contact;
}

std::string_view event_kind(const ClientEvent& event) { return event_kinds[event.index()]; }

// `device_key` is computed from the member `device`, not from the parameter, which has been moved
// from by then. This relies on `device` being declared before `device_key` in the class.
Client::Client(std::filesystem::path folder_, api::ApiClient api_, std::string server_,
               std::string id_, std::string handle_, crypto::Secret device_seed,
               mls::MlsContext mls_)
    : folder(std::move(folder_)),
      api(std::move(api_)),
      server(std::move(server_)),
      id(std::move(id_)),
      handle(std::move(handle_)),
      device(std::move(device_seed)),
      device_key(crypto::ed25519::public_key(device)),
      mls(std::move(mls_)) {
  device_sync.insert(id);
}

void Client::drain_events(std::vector<ClientEvent>& out) {
  std::vector<ClientEvent> taken;
  taken.swap(events);
  out.insert(out.end(), std::make_move_iterator(taken.begin()),
             std::make_move_iterator(taken.end()));
}

std::string handle_of(const Client& client, std::string_view id) {
  if (id == client.id) return client.handle;
  if (auto p = client.peers.find(std::string(id)); p != client.peers.end()) return p->second.handle;
  if (auto h = client.chain_handles.find(std::string(id)); h != client.chain_handles.end())
    return h->second;
  return std::string(id);
}

std::vector<std::string> handle_list(const Client& client, const std::set<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(handle_of(client, id));
  return out;
}

std::string comma_list(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

std::string mention(const Client& client, std::string_view id) {
  if (id == client.id) return "you";
  return "@" + handle_of(client, id);
}

// A nickname from the account data wins over the contact's handle. A key without a stored chat
// still gets a title: "d:abc" shows the handle of "abc", and any other key is shown as it is.
std::string chat_title(const Client& client, std::string_view key) {
  if (auto it = client.chats.find(std::string(key)); it != client.chats.end()) {
    const Chat& chat = it->second;
    // The test for a missing peer also guards the dereferences of `chat.peer` below.
    if (chat.kind == ChatKind::group || !chat.peer)
      return chat.name.empty() ? std::string("Group chat") : chat.name;
    if (auto n = client.account.nicknames.find(*chat.peer); n != client.account.nicknames.end())
      return n->second;
    return handle_of(client, *chat.peer);
  }
  if (key.size() >= 2 && key.starts_with("d:")) return handle_of(client, key.substr(2));
  return std::string(key);
}

Chat& direct_chat(Client& client, std::string_view contact_id) {
  const std::string key = "d:" + std::string(contact_id);
  // An existing chat comes back untouched; kind and peer are set only on a fresh entry.
  auto [it, inserted] = client.chats.try_emplace(key);
  if (inserted) {
    it->second.kind = ChatKind::direct;
    it->second.peer = std::string(contact_id);
  }
  return it->second;
}

Chat* chat_mut(ChatMap& chats, std::string_view key) {
  auto it = chats.find(std::string(key));
  return it == chats.end() ? nullptr : &it->second;
}

std::set<std::string> group_member_ids(Client& client, std::span<const std::uint8_t> group_id) {
  return people_of(mls::group_members(client.mls, group_id));
}

std::set<std::string> people_of(const std::vector<mls::MemberIdentity>& members) {
  std::set<std::string> ids;
  for (const auto& member : members) ids.insert(member.identity_id);
  return ids;
}

std::string content_target(const json::JsonValue& content) {
  return json::base64url(json::get_bytes(content, "target"));
}

std::string id_text(std::span<const std::uint8_t> bytes) { return json::base64url(bytes); }

std::optional<identity::DeviceKey> key32(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return std::nullopt;
  identity::DeviceKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

bool has_message(const std::vector<Message>& messages, std::string_view id) {
  return find_message(id, messages) != nullptr;
}

const Message* find_message(std::string_view id, const std::vector<Message>& messages) {
  // An empty ID never matches, even if a stored message has an empty one.
  if (id.empty()) return nullptr;
  for (const auto& m : messages)
    if (m.id == id) return &m;
  return nullptr;
}

Message* find_message_mut(std::string_view id, MarkedList<Message>& messages) {
  // The search runs on the read-only view, and only the entry found is then reached for writing,
  // so a search doesn't mark every message as changed. A match at `data() + 3` becomes
  // `messages[3]`.
  const Message* found = find_message(id, messages.view());
  if (found == nullptr) return nullptr;
  return &messages[static_cast<std::size_t>(found - messages.view().data())];
}

const Message* find_message_with_ref(std::string_view id, const std::vector<Message>& messages) {
  // Messages with an empty `add_who` are passed over, so one with the same ID doesn't end the
  // search.
  for (const auto& m : messages)
    if (!m.add_who.empty() && m.id == id) return &m;
  return nullptr;
}

const Message* find_message_by_bytes(std::span<const std::uint8_t> id,
                                     const std::vector<Message>& messages) {
  return find_message(json::base64url(id), messages);
}

bool sha256_matches(std::span<const std::uint8_t, 32> digest, std::span<const std::uint8_t> bytes) {
  const auto actual = identity::sha256(bytes);
  return std::equal(actual.begin(), actual.end(), digest.begin());
}

std::string take_resolved_field(profiles::ProfileCard card) { return std::move(card.invite); }

void fail_verify_round(std::map<ChatKey, verify::VerifyState>& rounds, std::string_view key,
                       std::string text) {
  auto it = rounds.find(std::string(key));
  if (it == rounds.end()) return;
  // Replaces whatever outcome the round had; the round itself stays in the map.
  it->second.outcome = verify::Failed{std::move(text)};
}

void check_identity_id(std::string_view id) {
  if (!identity::is_identity_id(id))
    throw Error::composed(fill("{} isn't an identity ID", {quoted(id)}));
}

void check_server_name(std::string_view name, bool allow_empty) {
  // `move_account` passes false for `allow_empty`, because the names it checks go into the
  // account's chain.
  if (name.empty() && allow_empty) return;
  if (!api::is_server_name(name))
    throw Error::composed(fill("{} isn't a server name", {quoted(name)}));
}

}  // namespace corvane::client
