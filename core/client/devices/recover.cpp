#include "core/client/devices/recover.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include "core/client/backup/account_data_write.h"
#include "core/client/backup/backup.h"
#include "core/client/backup/data_sync.h"
#include "core/client/backup/restore.h"
#include "core/client/chains.h"
#include "core/client/devices/chain.h"
#include "core/client/devices/new_device.h"
#include "core/client/devices/sync_contacts.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/identity/recovery.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"

namespace corvane::client::devices {

namespace {

constexpr std::string_view recovered_name = "Recovered device";

// Brings the history back when the account keeps a backup, and makes this device the one
// that keeps it from now on. A restore that fails is only a notice: the account is back
// either way, and the backup can be restored later.
void restore_history(Client& client) {
  if (!client.account.backup) return;
  std::uint64_t restored = 0;
  try {
    restored = backup::restore_backup(client, std::nullopt);
  } catch (const Error& e) {
    client.alert("notice", "Couldn't restore your backup: " + e.message());
    return;
  }
  client.alert("notice",
               fill("Restored {} messages from your backup.", {std::to_string(restored)}));
  backup::claim_backup_device(client);
}

}  // namespace

Client recover(const std::filesystem::path& folder, std::string_view server,
               std::string_view handle, std::string_view words) {
  refuse_existing_account(folder);
  const crypto::Secret secret = identity::recovery_secret_of(words);
  ResolvedAccount account = resolve_account(server, handle);

  const json::JsonValue answer =
      account.api.request("GET", "chain/" + api::percent_encode(account.id));
  const ServedChain chain = read_served_chain(json::get_array(answer, "entries"));
  if (chain.steps.back().state.id != account.id)
    throw Error::composed(fill("chain doesn't belong to {}", {account.id}));

  // A move made in the last days by a device alone may be the thief's: the recovery entry
  // continues from before it.
  const identity::ChainState& fork =
      chain.steps[identity::fork_point(chain.steps, platform::now())].state;
  const std::optional<std::uint32_t> generation = identity::recovery_generation(secret, fork);
  if (!generation) throw Error::literal("those words don't match this account's recovery code");
  // A served chain holds at most a thousand entries, so the next generation always fits.
  if (*generation == std::numeric_limits<std::uint32_t>::max())
    defect("the recovery generation is out of range");

  crypto::Secret device = crypto::ed25519::generate();
  const identity::DeviceKey device_key = crypto::ed25519::public_key(device);
  json::Array ops{identity::op::add_device(device_key, recovered_name)};
  for (json::JsonValue& op : identity::remove_device_ops(identity::device_keys(fork)))
    ops.push_back(std::move(op));
  ops.push_back(identity::op::set_recovery(identity::recovery_commitment(secret, *generation + 1)));
  const signed_::SignedRecord record =
      identity::sign_entry(next_entry(fork, account.id, std::move(ops)),
                           identity::recovery_signing_key(secret, *generation));
  json::JsonValue body = json::JsonValue::object();
  body.set("entry", signed_::to_value(record));
  account.api.request("POST", "recover", body);

  Client client =
      new_device_client(folder, account.url, std::move(account.server), std::move(account.id),
                        std::move(account.handle), std::move(device));
  resume_session(client);
  upload_key_packages(client, true);
  sync_contacts(client);
  backup::unwrap_with_recovery(client, secret);
  try {
    backup::fetch_account_data(client);
  } catch (const Error&) {
  }

  // The import and the claim save the profile on their own; a failure after them must still
  // leave the folder without "state.json", so that the recovery can be run again.
  try {
    restore_history(client);
    store::save_profile(client);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(folder / "state.json", ignored);
    throw;
  }
  return client;
}

}  // namespace corvane::client::devices
