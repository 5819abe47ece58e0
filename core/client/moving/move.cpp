#include "core/client/moving/move.h"

#include <array>

#include "core/account.h"
#include "core/client/chains.h"
#include "core/client/devices/chain.h"
#include "core/client/inbox.h"
#include "core/client/moving/finish.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "core/unicode.h"

namespace corvane::client::moving {

using json::JsonValue;

namespace {

// An account has one recovery wrap, one passphrase wrap and at most one "recovery-next"; a
// few more leave room for what a later version may add, and no more than that is kept.
constexpr std::size_t max_carried_keys = 16;
// The 16-byte key sealed: a 12-byte nonce, the key, the 16-byte tag.
constexpr std::size_t wrapped_key_bytes = 12 + 16 + 16;

bool known_via(std::string_view via) {
  return via == "recovery" || via == "recovery-next" || via == "passphrase";
}

std::uint64_t current_time() {
  const std::uint64_t ts = platform::now();
  if (ts > static_cast<std::uint64_t>(json::max_int)) defect("the corrected time is out of range");
  return ts;
}

std::string without_trailing_slashes(std::string_view url) {
  std::string out(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

json::Array carried_keys(const JsonValue& answer) {
  json::Array kept;
  const JsonValue* items = json::get(answer, "items");
  if (!items || !items->as_array()) return kept;
  for (const JsonValue& item : *items->as_array()) {
    if (kept.size() == max_carried_keys) break;
    try {
      const account::WrappedAccountKey wrapped = account::parse_wrapped_key(item);
      if (!known_via(wrapped.via) || wrapped.ct.size() != wrapped_key_bytes) continue;
      if (wrapped.via == "passphrase" && !wrapped.argon2) continue;
      // Written afresh from what was read, so members nobody checked never travel on.
      kept.push_back(account::wrapped_key_json(wrapped));
    } catch (const Error&) {
    }
  }
  return kept;
}

JsonValue move_notice(Client& client, const identity::Chain& entries, std::string_view server_name,
                      std::string_view invite, bool check) {
  std::array<std::uint8_t, 32> head{};
  if (!entries.empty()) head = signed_::digest(entries.back());

  json::Array contacts;
  for (const auto& [id, peer] : client.peers)
    if (peer.state == PeerState::pending_out || peer.state == PeerState::contact)
      contacts.emplace_back(id);
  json::Array groups;
  for (const auto& [key, chat] : client.chats)
    if (chat.group && !chat.left) groups.push_back(JsonValue::bytes(*chat.group));

  JsonValue body = JsonValue::object();
  body.set("id", client.id);
  body.set("server", std::string(server_name));
  body.set("head", JsonValue::bytes(head));
  body.set("ts", current_time());
  body.set("contacts", std::move(contacts));
  body.set("groups", std::move(groups));
  const signed_::SignedRecord notice = signed_::sign("move", body, client.device);

  json::Array chain;
  for (const auto& entry : entries) chain.push_back(signed_::to_value(entry));
  JsonValue request = JsonValue::object();
  request.set("chain", std::move(chain));
  request.set("move", signed_::to_value(notice));
  request.set("invite", std::string(invite));
  if (check) request.set("check", true);
  return request;
}

void move_account(Client& client, std::string_view server_url, std::string_view name,
                  const std::optional<std::string>& invite) {
  // A move begun earlier is settled first, so that two never overlap.
  if (client.pending_move) finish_move(client);

  const std::string url = without_trailing_slashes(server_url);
  // The session token goes there once the move is done.
  api::check_server_url(url);
  api::ApiClient target(url, "");
  const JsonValue document =
      with_context("fetching the new server's document", [&] { return target.discover(); });

  const std::string server_name = json::get_text(document, "name");
  if (server_name == client.server)
    throw Error::composed(fill("you're already on {}", {server_name}));
  // It becomes the account's home in the chain, and is written into messages.
  check_server_name(server_name, false);
  std::string domain;
  try {
    domain = json::get_text(document, "handles");
  } catch (const Error& e) {
    throw e.context("that server doesn't give out handles");
  }
  // The domain ends up in the account's chain, where every peer reads it.
  check_server_name(domain, false);
  const std::string handle =
      fill("{}.{}", {unicode::to_lower(unicode::trim_white_space(name)), domain});

  std::string code;
  if (const std::string_view typed = invite ? unicode::trim_white_space(*invite) : "";
      !typed.empty()) {
    code = std::string(typed);
  } else if (const JsonValue* offered = json::get(document, "invite");
             offered && offered->as_text()) {
    code = *offered->as_text();
  } else {
    throw Error::composed(fill("{} needs a registration invite code", {server_name}));
  }

  bool taken = false;
  try {
    target.request("GET", "resolve/" + api::percent_encode(handle));
    taken = true;
  } catch (const Error&) {
    // Not found there, or not answered: either way nothing says the handle is in use.
  }
  if (taken) throw Error::composed(fill("@{} is taken on {}", {handle, server_name}));

  // What the old home still holds for this device is taken in before the account leaves it.
  sync_inbox(client, true);

  std::optional<JsonValue> keys;
  try {
    const JsonValue answer = client.api.request("GET", "account/keys");
    JsonValue kept = JsonValue::object();
    kept.set("items", carried_keys(answer));
    keys = std::move(kept);
  } catch (const Error&) {
  }

  // The move entry and the chain it goes with come from one read, so the entry follows the
  // chain's last entry exactly.
  PeerChain own = fetch_peer_chain(client, client.id, "", false);
  const signed_::SignedRecord entry = identity::sign_entry(
      devices::next_entry(own.state, client.id,
                          {identity::op::set_home(server_name), identity::op::set_handle(handle)}),
      client.device);
  identity::Chain entries = std::move(own.entries);
  entries.push_back(entry);
  const signed_::Digest digest = signed_::digest(entry);

  try {
    target.request("POST", "register", move_notice(client, entries, server_name, code, true));
  } catch (const Error& e) {
    throw e.context(fill("{} won't take the move, so nothing has changed", {server_name}), true);
  }

  client.pending_move =
      PendingMove{url, server_name, handle, code, Bytes(digest.begin(), digest.end()), keys};
  try {
    store::save_profile(client);
  } catch (const Error&) {
    // Nothing is appended yet: a move that isn't on disk mustn't go on.
    client.pending_move.reset();
    throw;
  }

  std::optional<Error> append_failure;
  try {
    JsonValue body = JsonValue::object();
    body.set("entry", signed_::to_value(entry));
    client.api.request("POST", "chain/append", body);
  } catch (const Error& e) {
    append_failure = e;
  }

  const bool moved = finish_move(client);
  // The answer may have been lost after the old home took the entry; the chain tells.
  if (append_failure && !moved) throw append_failure->context("the move didn't happen");
}

}  // namespace corvane::client::moving
