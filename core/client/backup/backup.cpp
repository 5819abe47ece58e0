#include "core/client/backup/backup.h"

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

void send_pending_wrap(Client& client) {
  if (!client.pending_recovery_wrap) return;
  post_set(client, *client.pending_recovery_wrap);
  client.pending_recovery_wrap.reset();
}

}  // namespace corvane::client::backup
