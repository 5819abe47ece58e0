#include "core/client/backup/backup.h"

#include "core/client/devices/chain.h"
#include "core/client/store/store.h"
#include "core/identity/recovery.h"
#include "crypto/random.h"

namespace corvane::client::backup {

namespace {

crypto::Secret recovery_wrapping_key(const crypto::Secret& recovery_secret) {
  static constexpr std::string_view info = "account wrap";
  return identity::hkdf_expand(recovery_secret.view(),
                               {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()},
                               16);
}

void post_set(Client& client, json::JsonValue item) {
  json::JsonValue body = json::JsonValue::object();
  body.set("set", std::move(item));
  client.api.request("POST", "account/keys", body);
}

void post_remove(Client& client, std::string_view via) {
  json::JsonValue body = json::JsonValue::object();
  body.set("remove", std::string(via));
  client.api.request("POST", "account/keys", body);
}

std::vector<account::WrappedAccountKey> fetch_wraps(Client& client) {
  const json::JsonValue answer = client.api.request("GET", "account/keys");
  std::vector<account::WrappedAccountKey> wraps;
  for (const json::JsonValue& item : json::get_array(answer, "items"))
    wraps.push_back(account::parse_wrapped_key(item));
  return wraps;
}

// Whether the account shows it has had an account key, for a server that answers with no
// wrap at all. Every device that signed in after registration sent the registration's
// recovery wrap, and an earlier recovery made one, so any chain entry besides the genesis
// and the recovery entry just made (the newest, signed by the recovery key) says the server
// once held a wrap; so does account data written under a key.
bool account_had_key(Client& client) {
  const devices::OwnChain own = devices::own_chain(client);
  std::size_t later = own.steps.size() - 1;
  if (later > 0 && own.steps.back().recovery_signed) --later;
  if (later > 0) return true;
  return json::get_uint(client.api.request("GET", "account/data"), "version") > 0;
}

[[noreturn]] void throw_key_missing() {
  throw Error::literal(
      "your homeserver has no copy of your account key, though this account has had one; try "
      "again later or ask your server's admin");
}

void make_recoverable_key(Client& client, const crypto::Secret& recovery_secret) {
  crypto::Secret key = crypto::random_secret(16);
  wrap_with_recovery(client, recovery_secret, key);
  client.account_key = std::move(key);
}

}  // namespace

crypto::Secret account_key(Client& client) {
  if (client.account_key) return *client.account_key;
  const json::JsonValue answer = client.api.request("GET", "account/keys");
  if (!json::get_array(answer, "items").empty())
    throw Error::literal(
        "your account key is on your other devices. Link this device from one of them, or enter "
        "your recovery code.");
  client.account_key = crypto::random_secret(16);
  store::save_profile(client);
  return *client.account_key;
}

account::WrappedAccountKey recovery_wrap(const Client& client,
                                         const crypto::Secret& recovery_secret,
                                         const crypto::Secret& key) {
  const crypto::Secret wrapping = recovery_wrapping_key(recovery_secret);
  const account::Commit commit = identity::recovery_commitment(recovery_secret, 1);
  return account::wrap_key_with_commit(client.id, "recovery", commit, wrapping.view(), key.view());
}

void wrap_with_recovery(Client& client, const crypto::Secret& recovery_secret,
                        const crypto::Secret& key) {
  post_set(client, account::wrapped_key_json(recovery_wrap(client, recovery_secret, key)));
}

void wrap_new_account_key(Client& client, const crypto::Secret& recovery_secret) {
  crypto::Secret key = crypto::random_secret(16);
  wrap_with_recovery(client, recovery_secret, key);
  client.account_key = std::move(key);
}

void rewrap_for_recovery(Client& client, const crypto::Secret& recovery_secret) {
  if (!client.account_key) throw Error::literal("no account key");
  wrap_with_recovery(client, recovery_secret, *client.account_key);
  post_remove(client, "recovery-next");
}

void unwrap_with_recovery(Client& client, const crypto::Secret& recovery_secret) {
  const crypto::Secret wrapping = recovery_wrapping_key(recovery_secret);
  const account::Commit commit = identity::recovery_commitment(recovery_secret, 1);
  const std::vector<account::WrappedAccountKey> wraps = fetch_wraps(client);
  if (wraps.empty()) {
    // A key made here would leave whatever the old one encrypted unreadable for good; a
    // server that lost or hasn't yet served the wrap is better met with a refusal.
    if (account_had_key(client)) throw_key_missing();
    make_recoverable_key(client, recovery_secret);
    return;
  }
  bool candidate_failed = false;
  for (const account::WrappedAccountKey& wrap : wraps) {
    if (wrap.via != "recovery" && wrap.via != "recovery-next") continue;
    if (wrap.commit && *wrap.commit != commit) continue;
    crypto::Secret key;
    try {
      key = account::unwrap_key(wrap, client.id, wrapping.view());
    } catch (const Error&) {
      candidate_failed = true;
      continue;
    }
    client.account_key = std::move(key);
    // A "recovery-next" wrap or one that names no code gets replaced by a plain recovery
    // wrap; the key is held either way, so a failure here waits for the next protect.
    if (wrap.via == "recovery-next" || !wrap.commit) {
      try {
        rewrap_for_recovery(client, recovery_secret);
      } catch (const Error&) {
      }
    }
    return;
  }
  if (candidate_failed)
    throw Error::literal(
        "your homeserver served an account key that doesn't match your recovery code");
  for (const account::WrappedAccountKey& wrap : wraps)
    if (wrap.via == "recovery")
      throw Error::literal(
          "your account data is locked under another recovery code than this one, and can't be "
          "opened with it");
  // Any wrap at all says the account has a key already, only not one this code opens here:
  // a new key would orphan everything the old one encrypted.
  throw_key_missing();
}

bool is_recoverable(Client& client) {
  const json::JsonValue answer = client.api.request("GET", "account/keys");
  for (const json::JsonValue& item : json::get_array(answer, "items")) {
    const json::JsonValue* via = json::get(item, "via");
    if (via && via->as_text() && *via->as_text() == "recovery") return true;
  }
  return false;
}

void protect_account_key(Client& client, std::string_view words) {
  const crypto::Secret secret = identity::recovery_secret_of(words);
  const identity::ChainState state = devices::own_state(client);
  if (!identity::recovery_generation(secret, state))
    throw Error::literal("those words don't match this account's recovery code");
  account_key(client);
  rewrap_for_recovery(client, secret);
  store::save_profile(client);
}

void send_pending_wrap(Client& client) {
  if (!client.pending_recovery_wrap) return;
  post_set(client, *client.pending_recovery_wrap);
  client.pending_recovery_wrap.reset();
}

}  // namespace corvane::client::backup
