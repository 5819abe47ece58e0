/*
 * Applies one MLS delivery to the account's chats, peers and event list. A Welcome is dealt with
 * first because it may concern a group with no chat yet; every other kind needs a chat that names
 * the group and hasn't been left. The delivery's epoch is then compared with the local one: an
 * older message is read with past keys or examined for a fork, a newer one makes the group catch
 * up first, and one of the current epoch goes to its handler. Handlers return quietly when there
 * is nothing to do and throw when a delivery is refused, except that some refused Welcomes become
 * an alarm.
 */
#include "core/client/sync/mls.h"

#include <algorithm>
#include <set>

#include "core/client/calls/incoming.h"
#include "core/client/chains.h"
#include "core/client/chats/chats.h"
#include "core/client/content/content.h"
#include "core/client/groups/commit.h"
#include "core/client/groups/process.h"
#include "core/client/groups/unregister.h"
#include "core/client/history/history.h"
#include "core/client/sync/devices.h"
#include "core/client/sync/receipts.h"
#include "core/diag.h"

namespace corvane::client::sync {

namespace {

using json::JsonValue;

// Searched for inside the text of errors that come out of message processing. If that wording
// changes without this constant following, repeated messages surface as errors instead of being
// dropped.
constexpr std::string_view spent_generation = "generation already used or deleted";

// The "g:" prefix keeps group chats apart from direct ones, which are stored in the same map under
// "d:" and the other account's ID.
std::string group_key(std::span<const std::uint8_t> group) { return "g:" + json::base64url(group); }

// What must hold of a Welcome before it is joined, beyond its devices.
void check_welcome(Client& client, const MlsDelivery& d, const mls::IncomingWelcome& w) {
  const std::string& sender = w.sender.identity_id;
  if (sender != d.from)
    throw Error::literal("the Welcome's sender isn't who the server says sent it");
  // A Welcome may come from another device of this account, which is exempt from the peer lookup
  // that follows.
  const bool from_self = sender == client.id;
  if (!from_self && !client.peers.contains(sender)) throw Error::literal("Welcome from a stranger");
  // The rules below are for direct chats only; a group may hold more than two people.
  if (w.extension.kind == "group") return;
  const std::set<std::string> people = people_of(w.members);
  // The members are reduced to a set of accounts first, so two devices on one side and three on
  // the other still count as two people.
  if (people.size() != 2 || !people.contains(sender) || !people.contains(client.id))
    throw Error::composed("a direct chat must hold exactly its two accounts");
  // When this account's other device sent the Welcome, the sender is not the other party, so that
  // one is picked from the set instead.
  const std::string other = *people.begin() == client.id ? *people.rbegin() : *people.begin();
  auto peer = client.peers.find(other);
  // Reached only for a Welcome from this account itself, as an unknown sender was refused above.
  // The contact was then added on another device, and join_direct_chat creates the peer here.
  if (peer == client.peers.end()) return;
  if (peer->second.state == PeerState::blocked)
    throw Error::composed(fill("it's a chat with @{}, whom you blocked", {peer->second.handle}));
  if (peer->second.state == PeerState::pending_in && !from_self)
    throw Error::composed(
        fill("@{} asked to be a contact and hasn't been accepted", {peer->second.handle}));
}

// Files a freshly joined group in one of three ways: back into the chat it had before, into the
// chat it replaces when this account re-created it, or as a new chat. A new chat that claims to
// replace an old one is linked to it only if the claim holds up against the old group's members.
void join_group_chat(Client& client, const MlsDelivery& d, const Bytes& group, bool from_self,
                     const mls::GroupExtension& ext, std::vector<ClientEvent>& events) {
  const auto members = mls::group_members(client.mls, group);
  for (const auto& id : people_of(members))
    if (id != client.id && !client.peers.contains(id)) {
      client.device_sync.insert(id);
      client.device_sync_at = 0;
    }
  const ChatKey key = group_key(group);
  // Someone who left or was removed and is added again comes back to the chat they had, with
  // its history: the chat still names the group, or names none once it was moved off it.
  std::optional<ChatKey> back = groups::chat_of_group(client, group);
  // A chat keeps its key when it moves to another group, so the key alone doesn't tell which group
  // it is on. The lookup therefore goes by group first, and falls back to the key only for a chat
  // that has no group.
  if (!back && client.chats.contains(key) && !client.chats.at(key).group) back = key;
  if (back) {
    Chat& existing = client.chats.at(*back);
    // All three fields matter: with `left` still set handle_mls_delivery would ignore the group's
    // later messages, and with `leaving` set handle_app would drop their content.
    existing.group = group;
    existing.left = false;
    existing.leaving = false;
    events.push_back(event::ChatEvent{*back});
    return;
  }
  std::optional<ChatKey> replaced;
  if (ext.replaces) replaced = groups::chat_of_group(client, *ext.replaces);
  // Another device of this account made the new group, so the old chat moves over at once, without
  // asking. It keeps its old key, and no second chat is created.
  if (replaced && from_self) {
    groups::unregister_chat(client, *replaced, group);
    chats::add_note(client, *replaced, "You re-created this group");
    events.push_back(event::ChatEvent{*replaced});
    return;
  }
  Chat chat;
  chat.kind = ChatKind::group;
  chat.group = group;
  client.chats[key] = std::move(chat);
  chats::add_note(client, key,
                  from_self ? std::string("You were added to this group")
                            : fill("@{} added you", {handle_of(client, d.from)}));
  if (!replaced) {
    events.push_back(event::Joined{key});
    return;
  }
  Chat& old = client.chats.at(*replaced);
  const std::string title = chat_title(client, *replaced);
  // Stays empty when the old chat has no group or its members can't be read. The sender then isn't
  // found in it and the claim is turned down, so doubt ends in two separate chats.
  std::set<std::string> old_people;
  if (old.group) {
    try {
      old_people = people_of(mls::group_members(client.mls, *old.group));
    } catch (const Error&) {
    }
  }
  std::optional<std::string> reason;
  if (old.left || old.leaving) {
    reason = "you've left that group";
  } else if (!old_people.contains(d.from)) {
    reason = fill("@{} wasn't in it", {handle_of(client, d.from)});
  } else {
    // Everyone in the new group and every admin it names must have been in the old one. With old
    // members A, B and C, a new group of A and B passes, while one of A, B and D fails with D as
    // the reason. Someone missing from the new group is no obstacle.
    std::vector<std::string> wanted;
    for (const auto& id : people_of(members)) wanted.push_back(id);
    wanted.insert(wanted.end(), ext.admins.begin(), ext.admins.end());
    reason = first_missing_member(client, wanted, old_people);
  }
  // A rejected claim doesn't undo the join: the new group stays as an ordinary chat, and the old
  // one is left untouched.
  if (reason) {
    chats::add_note(
        client, key,
        fill("This group says it replaces “{}”, but {}, so it's kept separate.", {title, *reason}));
    events.push_back(event::Joined{key});
    return;
  }
  // Only a pointer to the new chat is recorded. The old chat keeps its own group until the user
  // switches, because someone else made the new one.
  old.successor = Successor{key, d.from};
  chats::add_note(client, *replaced,
                  fill("@{} re-created this group. Check who's in it before you switch.",
                       {handle_of(client, d.from)}));
  chats::add_note(client, key,
                  fill("This is a re-creation of “{}”. It stays separate until you switch to it "
                       "there.",
                       {title}));
  events.push_back(event::ChatEvent{*replaced});
}

// Takes the other account from the group's member list rather than from the delivery, because the
// Welcome may come from this account's own other device. The peer is settled before the chat is
// touched.
void join_direct_chat(Client& client, const Bytes& group, bool from_self,
                      std::vector<ClientEvent>& events) {
  const std::set<std::string> people = people_of(mls::group_members(client.mls, group));
  std::string other;
  for (const auto& id : people)
    if (id != client.id) {
      other = id;
      break;
    }
  if (other.empty()) throw Error::literal("group has no other member");
  if (auto peer = client.peers.find(other); peer != client.peers.end()) {
    // Someone asking to be a contact becomes one only through this account's own answer: the
    // accept on this account's other device, whose Welcome this is.
    const PeerState state = peer->second.state;
    // Other states stay as they are, so joining can't unblock anyone. Rebuilding the peer also
    // clears the request digest that a pending_in entry carries.
    if (state == PeerState::pending_out || state == PeerState::contact ||
        (state == PeerState::pending_in && from_self))
      peer->second = Peer{peer->second.handle, std::nullopt, PeerState::contact};
  } else {
    // The ID stands in for the handle when the chain can't be fetched or names none, so a failed
    // lookup doesn't cost the chat.
    std::string handle = other;
    try {
      const auto chain = fetch_peer_chain(client, other, "", false);
      if (!chain.state.handle.empty()) handle = chain.state.handle;
    } catch (const Error&) {
    }
    client.peers[other] = Peer{handle, std::nullopt, PeerState::contact};
  }
  const ChatKey key = "d:" + other;
  const auto existing = client.chats.find(key);
  // Must be worked out before the new group is assigned below, after which the chat would look
  // restarted every time. A chat that exists but has no group yet counts as newly joined.
  const bool restarted = existing != client.chats.end() && existing->second.group.has_value();
  direct_chat(client, other).group = group;
  if (restarted) {
    chats::add_note(
        client, key,
        fill("{} restarted this chat. Every device on both sides is in it now.",
             {from_self ? std::string("Your other device") : "@" + handle_of(client, other)}));
    events.push_back(event::ChatEvent{key});
  } else {
    events.push_back(event::Joined{key});
  }
}

// Joins first, then registers the group with the server, and only then creates or updates the
// chat. The checks run inside the join's callback, where throwing is what refuses the Welcome.
void handle_welcome(Client& client, const MlsDelivery& d, std::vector<ClientEvent>& events) {
  // A Welcome for a group this account is in already; one it left may bring it back.
  if (d.group)
    if (const auto held = groups::chat_of_group(client, *d.group);
        held && !client.chats.at(*held).left)
      return;
  std::string sender;
  Bytes group;
  try {
    group = mls::join_from_welcome(client.mls, d.data, [&](const mls::IncomingWelcome& w) {
      check_welcome(client, d, w);
      check_sender_devices(client, w, sender);
    });
  } catch (const Error& e) {
    // Told apart by its exact text. A Welcome meant for a different device is no fault, so it
    // passes without an alarm.
    if (e.message() == "a Welcome for another device") return;
    // The kind of error decides who hears of it. A composed one, such as a chat with a blocked
    // account, is shown to the user and the delivery is done with; a literal one, such as a
    // Welcome from a stranger, goes on to the caller.
    if (e.is_composed()) {
      client.alert("alarm", fill("This device refused to join a group: {}", {e.message()}));
      return;
    }
    throw;
  }
  const bool from_self = sender == client.id;
  JsonValue body = JsonValue::object();
  body.set("group", JsonValue::bytes(group));
  client.api.request("POST", "groups/register", body);
  std::optional<mls::GroupExtension> ext;
  try {
    ext = mls::group_extension(client.mls, group);
  } catch (const Error&) {
  }
  if (ext && ext->kind == "group")
    join_group_chat(client, d, group, from_self, *ext, events);
  else
    join_direct_chat(client, group, from_self, events);
}

// Processing for a kind that must not carry a commit; our own echoes can't be read back, nor
// can a message of a past epoch once its keys are gone.
std::optional<mls::MlsIncoming> process_non_commit(Client& client, const MlsDelivery& d,
                                                   std::string_view refusal, bool past = false) {
  try {
    return mls::process_message(client.mls, d.data, [&](const mls::IncomingCommit&) {
      throw Error::literal(std::string(refusal));
    });
  } catch (const Error&) {
    // This also catches the refusal thrown by the callback above, so an own or past delivery that
    // holds a commit is dropped quietly. For the rest the error goes up, and handle_app inspects
    // its text for a spent generation.
    if (d.own || past) return std::nullopt;
    throw;
  }
}

// Decrypts the message, verifies the signed record inside it, and hands the content either to the
// call code or to the chat and its history. `past` marks a message from an earlier epoch, for
// which unreadable means dropped rather than refused.
void handle_app(Client& client, const MlsDelivery& d, const ChatKey& key,
                std::vector<ClientEvent>& events, bool past = false) {
  // A delivery whose message is already here came back because the pass that applied it
  // stopped before it was acknowledged; its keys are spent, so it can't be read again.
  if (const JsonValue* id = json::get(d.object, "id"); id && id->as_text() && !d.own) {
    const auto& messages = client.chats.at(key).messages;
    if (std::any_of(messages.begin(), messages.end(),
                    [&](const Message& m) { return m.delivery == *id->as_text(); }))
      return;
  }
  std::optional<mls::MlsIncoming> processed;
  try {
    processed = process_non_commit(client, d, "expected an application message", past);
  } catch (const Error& e) {
    // A message whose generation is spent came before: a sender that lost the hub's answer
    // posts the very same bytes again, and a server may replay what it relayed. Either way
    // there is nothing new in it.
    if (e.message().find(spent_generation) == std::string::npos) throw;
    diag::log("dropped a message this device had already read");
    return;
  }
  if (!processed) return;
  auto* app = std::get_if<mls::IncomingApplication>(&*processed);
  if (!app) {
    if (d.own || past) return;
    throw Error::literal("expected an application message");
  }
  const std::string plaintext(app->plaintext.begin(), app->plaintext.end());
  const signed_::SignedRecord record = signed_::parse_text(plaintext);
  // The record must be signed by the same device key that MLS names as the sender, so the inner
  // and outer layers can't point to different devices.
  signed_::verify(record, "app-message", app->sender.device_key);
  const JsonValue body = json::parse(record.b);
  // The signed body names its account and group, and both must match the MLS message that carried
  // it. A record signed for one group is thus refused when it turns up in another.
  if (json::get_text(body, "id") != app->sender.identity_id || app->sender.identity_id != d.from ||
      json::get_bytes(body, "group") != app->group_id)
    throw Error::literal("app-message sender or group doesn't match");
  const JsonValue* content = json::get(body, "c");
  if (!content) throw Error::literal("content");
  // Checked only after decryption and verification, so a malformed message still raises an error
  // while the account is leaving. Call signals are dropped here too.
  if (client.chats.at(key).leaving) return;
  const JsonValue* t = json::get(*content, "t");
  // Call signals are no chat messages: they go to the call code, named by the sender MLS
  // authenticated (the record's signature was checked with that device's key above), never
  // by anything the content or the server says.
  if (t && t->as_text() && *t->as_text() == "call") {
    calls::PeerKey sender{};
    // The key is copied into an array of fixed size, so a longer one would write past its end.
    if (app->sender.device_key.size() != sender.size())
      throw Error::literal("a call signal from a device without a device key");
    std::copy(app->sender.device_key.begin(), app->sender.device_key.end(), sender.begin());
    for (ClientEvent& e :
         calls::handle_call_signal(client, key, d.from, d.from == client.id, sender, *content))
      events.push_back(std::move(e));
    // Returning here keeps call signals out of the message history.
    return;
  }
  history::log_message(client, key, record);
  if (auto e =
          content::apply_content(client, key, d.from, d.own, *content, &app->sender.device_key))
    events.push_back(std::move(*e));
  const JsonValue* id = json::get(*content, "id");
  const JsonValue* delivery_id = json::get(d.object, "id");
  // Ties the stored message to its delivery, which is what the duplicate check at the top of this
  // function looks for. The hash covers the delivery's bytes as received, not the decrypted text.
  // Fields already filled are kept, so later content with the same ID can't change them.
  if (!d.own && id && delivery_id && delivery_id->as_text()) {
    if (auto bytes = json::as_bytes(*id)) {
      Chat& chat = client.chats.at(key);
      if (Message* m = find_message_mut(json::base64url(*bytes), chat.messages);
          m && m->delivery.empty()) {
        m->delivery = *delivery_id->as_text();
        const auto blob = identity::sha256(d.data);
        m->blob.assign(blob.begin(), blob.end());
      }
    }
  }
}

void handle_proposal(Client& client, const MlsDelivery& d, const Bytes& group,
                     std::vector<ClientEvent>& events) {
  auto processed = process_non_commit(client, d, "expected a proposal");
  if (!processed) return;
  auto* proposal = std::get_if<mls::IncomingRemoveProposal>(&*processed);
  if (!proposal) {
    if (d.own) return;
    throw Error::literal("expected a proposal");
  }
  if (proposal->proposer != d.from)
    throw Error::literal("the proposal's sender isn't who the server says sent it");
  // A proposal that lists nobody stands for its proposer leaving; otherwise the first entry's
  // account is the one removed.
  const std::string removed =
      proposal->removed.empty() ? proposal->proposer : proposal->removed.front().identity_id;
  if (auto e = groups::left_elsewhere(client, group, removed)) events.push_back(std::move(*e));
}

}  // namespace

void handle_mls_delivery(Client& client, const MlsDelivery& d, std::vector<ClientEvent>& events) {
  if (d.kind == "welcome") return handle_welcome(client, d, events);
  if (!d.group) return;
  const auto key = groups::chat_of_group(client, *d.group);
  // Once a group is left, only a Welcome can bring it back, which is why Welcomes are handled
  // before this test.
  if (!key || client.chats.at(*key).left) return;
  const Bytes& group = *d.group;
  const std::uint64_t epoch = json::get_uint(d.object, "epoch");
  std::uint64_t local = mls::group_epoch(client.mls, group);
  if (epoch < local) {
    // A commit overtook this message: it is read with its epoch's keys while they are kept.
    if (d.kind == "app") return handle_app(client, d, *key, events, true);
    // Past proposals are dropped. A past commit may be a repeat or a rival to the one applied, and
    // detect_fork gets it only if the hub's receipt for it holds; without that it says nothing
    // about what the hub accepted.
    if (d.kind != "commit") return;
    try {
      check_commit_receipt(client, d.object, d.data);
    } catch (const Error&) {
      return;
    }
    groups::detect_fork(client, group, epoch, d.data, events);
    return;
  }
  // With a local epoch of 5 and a message of epoch 7, catching up must end at exactly 7 for the
  // message to be read; otherwise it is dropped. A commit stops here in either case, since
  // catching up takes its place. A frozen chat isn't caught up.
  if (epoch > local) {
    if (client.chats.at(*key).frozen.empty()) {
      groups::catch_up(client, group, events);
      local = mls::group_epoch(client.mls, group);
      if (d.kind == "commit" || epoch != local) return;
    }
  }
  if (d.kind == "proposal") return handle_proposal(client, d, group, events);
  if (d.kind == "app") return handle_app(client, d, *key, events);
  if (d.kind == "commit") {
    if (!client.chats.at(*key).frozen.empty()) return;
    // The receipt is checked before the group changes, as a failure throws. The hub's time from it
    // is passed on with the commit.
    const std::uint64_t ts = check_commit_receipt(client, d.object, d.data);
    groups::process_commit(client, group, d.data, ts, events);
    return;
  }
  throw Error::composed(fill("unexpected mls kind {}", {d.kind}));
}

std::optional<std::string> first_missing_member(const Client& client,
                                                const std::vector<std::string>& replaced,
                                                const std::set<std::string>& people) {
  // Stops at the first miss, so the order of the list decides who is named: for A, B, C against A
  // and C the answer names B. An empty list gives none.
  for (const auto& person : replaced)
    if (!people.contains(person)) return fill("@{} wasn't in it", {handle_of(client, person)});
  return std::nullopt;
}

}  // namespace corvane::client::sync
