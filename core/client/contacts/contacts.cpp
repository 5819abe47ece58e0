/*
 * Turns typed contact texts into a handle and code, and carries out each contact action as a
 * server request followed by a local change. Actions on an existing contact look it up through
 * `peer_of`, and those tied to a pending or blocked state check that state before posting. The
 * post comes before the contact map is touched, so a request that throws leaves the stored contact
 * as it was. The profile is saved last, once the peer and its chat agree.
 */
#include "core/client/contacts/contacts.h"

#include "core/client/chains.h"
#include "core/client/chats/direct.h"
#include "core/client/profiles/profiles.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "core/unicode.h"
#include "crypto/random.h"

namespace corvane::client::contacts {

namespace {

using json::JsonValue;

// Trims first, so that white space before the link can't hide the prefix, and strips "@" last,
// since it may follow the prefix. The result is a view into the caller's text and must not outlive
// it.
std::string_view strip_prefix_and_ats(std::string_view text) {
  text = unicode::trim_white_space(text);
  if (text.starts_with(invite_link_prefix)) text.remove_prefix(invite_link_prefix.size());
  while (text.starts_with('@')) text.remove_prefix(1);
  return text;
}

// Accepts 1 to 64 ASCII letters, digits or hyphens. A colon isn't among them, so in "a.b::c::d"
// the code part "c::d" is refused.
bool is_invite_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

// Answers a reference into `client.peers`. Callers that erase the entry and still need its fields
// must copy the peer first.
Peer& peer_of(Client& client, std::string_view id) {
  check_identity_id(id);
  auto it = client.peers.find(std::string(id));
  if (it == client.peers.end())
    throw Error::composed(fill("no contact {} (run sync first?)", {id}));
  return it->second;
}

void post_id(Client& client, std::string_view path, std::string_view id) {
  JsonValue body = JsonValue::object();
  body.set("id", std::string(id));
  client.api.request("POST", path, body);
}

// Checked because the time goes into signed JSON, whose integers stop at `json::max_int`.
std::uint64_t signing_time() {
  const std::uint64_t ts = platform::now();
  if (ts > static_cast<std::uint64_t>(json::max_int)) defect("the corrected time is out of range");
  return ts;
}

}  // namespace

// Splits at the first "::". Only the handle is lower-cased, while the code keeps its case:
// "@Lily.Example::aB-9" gives "lily.example" and "aB-9".
ContactText split_invite_code(std::string_view text) {
  const std::string_view rest = strip_prefix_and_ats(text);
  const auto at = rest.find("::");
  if (at == std::string_view::npos) throw Error::composed(fill("{} isn't an invite code", {""}));
  const std::string handle = unicode::to_lower(rest.substr(0, at));
  const std::string_view code = rest.substr(at + 2);
  if (handle.empty() || handle.find('@') != std::string::npos ||
      handle.find('.') == std::string::npos)
    throw Error::composed(fill("{} isn't a handle", {handle}));
  if (!is_invite_code(code)) throw Error::composed(fill("{} isn't an invite code", {code}));
  return {handle, std::string(code)};
}

// Passes the whole text on when it holds "::", as `split_invite_code` strips it again itself.
// Otherwise the text is a bare handle, which needs a dot and may hold neither "@" nor "/", and
// `code` stays empty.
ContactText parse_contact_text(std::string_view text) {
  const std::string_view rest = strip_prefix_and_ats(text);
  if (rest.find("::") != std::string_view::npos) return split_invite_code(text);
  const std::string handle = unicode::to_lower(rest);
  if (handle.empty() || handle.find('@') != std::string::npos ||
      handle.find('.') == std::string::npos || handle.find('/') != std::string::npos)
    throw Error::composed(fill("{} isn't a handle", {handle}));
  return {handle, std::nullopt};
}

FoundContact find_contact(const Client& client, std::string_view text) {
  while (text.starts_with('@')) text.remove_prefix(1);
  const std::string wanted = unicode::to_lower(text);
  for (const auto& [id, peer] : client.peers)
    if (peer.handle == wanted) return {id, peer};
  throw Error::composed(fill("no contact {} (run sync first?)", {wanted}));
}

void send_request(Client& client, std::string_view text) { send_request_to(client, text); }

std::string send_request_to(Client& client, std::string_view text) {
  const ContactText parsed = parse_contact_text(text);
  const JsonValue resolved =
      client.api.request("GET", "resolve/" + api::percent_encode(parsed.handle));
  const std::string id = json::get_text(resolved, "id");
  const std::string home = json::get_text(resolved, "home");
  check_identity_id(id);
  // The server's answer for a handle is only a claim. The identity's own chain must name the same
  // handle, or the request could go to a different account than the one typed.
  const PeerChain chain = fetch_peer_chain(client, id, home, false);
  if (chain.state.handle != parsed.handle)
    throw Error::composed(
        fill("{} doesn't point back at itself; refusing to add it", {parsed.handle}));

  std::string code;
  if (parsed.code) {
    code = *parsed.code;
  } else {
    // The home is recorded before the card is fetched, because `fetch_profile` is given only the
    // ID.
    client.chain_homes[id] = home;
    std::optional<profiles::ProfileCard> card;
    try {
      // A failed fetch is treated like a card without a code, so both end in the message asking
      // for an invite.
      card = profiles::fetch_profile(client, id, true);
    } catch (const Error&) {
    }
    if (!card || card->invite.empty())
      throw Error::composed(
          fill("@{} doesn't publish an invite code. Ask them for one, and add them with @{}::CODE",
               {parsed.handle, parsed.handle}));
    code = card->invite;
  }

  JsonValue body = JsonValue::object();
  body.set("from", client.id);
  body.set("invite", code);
  // Fresh random bytes make a repeated request to the same account a different signed record.
  body.set("nonce", JsonValue::bytes(crypto::random_bytes(16)));
  body.set("to", id);
  body.set("ts", signing_time());
  JsonValue request = JsonValue::object();
  request.set("request", signed_::to_value(signed_::sign("contact-request", body, client.device)));
  client.api.request("POST", "contacts/request", request);

  // Recorded only after the server took the request. This replaces whatever entry the ID had
  // before.
  client.peers[id] = Peer{parsed.handle, std::nullopt, PeerState::pending_out};
  store::save_profile(client);
  return id;
}

void accept_request(Client& client, std::string_view id) {
  const Peer peer = peer_of(client, id);
  if (peer.state != PeerState::pending_in)
    throw Error::composed(fill("no pending request from {}", {peer.handle}));
  // The server must accept before the group is made. `create_direct_group` then marks the contact
  // accepted but doesn't save, so the save below covers both the contact and the chat.
  post_id(client, "contacts/accept", id);
  chats::create_direct_group(client, id, peer.handle);
  store::save_profile(client);
}

void decline_request(Client& client, std::string_view id) {
  const Peer peer = peer_of(client, id);
  if (peer.state != PeerState::pending_in)
    throw Error::composed(fill("no pending request from {}", {peer.handle}));
  // The signed decline names the request by the digest that the contact-list sync stored, so
  // without that digest there is nothing to sign.
  if (!peer.request)
    throw Error::literal("this device didn't see the request; decline it on the device that did");
  JsonValue body = JsonValue::object();
  body.set("from", client.id);
  body.set("request", JsonValue::bytes(*peer.request));
  body.set("to", std::string(id));
  body.set("ts", signing_time());
  JsonValue decline = JsonValue::object();
  decline.set("decline", signed_::to_value(signed_::sign("contact-decline", body, client.device)));
  client.api.request("POST", "contacts/decline", decline);
  client.peers.erase(std::string(id));
  client.chats.erase("d:" + std::string(id));
  store::save_profile(client);
}

void cancel_request(Client& client, std::string_view id) {
  const Peer peer = peer_of(client, id);
  if (peer.state != PeerState::pending_out)
    throw Error::composed(fill("no pending request to {}", {peer.handle}));
  post_id(client, "contacts/cancel", id);
  // `peer` is a copy, so the erase is harmless to it. The chat is keyed "d:" plus the identity ID
  // and goes with the contact.
  client.peers.erase(std::string(id));
  client.chats.erase("d:" + std::string(id));
  store::save_profile(client);
}

void remove_contact(Client& client, std::string_view id) {
  // Called only for its checks: a malformed or unknown ID throws before anything is posted.
  peer_of(client, id);
  post_id(client, "contacts/remove", id);
  unregister_direct_chat(client, id);
  client.peers.erase(std::string(id));
  store::save_profile(client);
}

void block(Client& client, std::string_view id) {
  Peer& peer = peer_of(client, id);
  post_id(client, "contacts/block", id);
  unregister_direct_chat(client, id);
  // The entry is kept, unlike on removal, so that `unblock` can find it. The new value is built in
  // full before it is assigned, so reading `peer.handle` here is sound, and any request digest is
  // dropped.
  peer = Peer{peer.handle, std::nullopt, PeerState::blocked};
  store::save_profile(client);
}

void unblock(Client& client, std::string_view id) {
  const Peer peer = peer_of(client, id);
  if (peer.state != PeerState::blocked)
    throw Error::composed(fill("{} isn't blocked", {peer.handle}));
  post_id(client, "contacts/unblock", id);
  // Unblocking forgets the account altogether instead of making it a contact again.
  client.peers.erase(std::string(id));
  store::save_profile(client);
}

void unregister_direct_chat(Client& client, std::string_view id) {
  auto it = client.chats.find("d:" + std::string(id));
  if (it == client.chats.end()) return;
  // Copied out before the erase destroys the chat that holds it. The chat is gone locally even
  // when the hub can't be told.
  const std::optional<Bytes> group = it->second.group;
  client.chats.erase(it);
  if (!group) return;
  JsonValue body = JsonValue::object();
  body.set("group", JsonValue::bytes(*group));
  try {
    client.api.request("POST", "groups/unregister", body);
  } catch (const Error&) {
  }
}

}  // namespace corvane::client::contacts
