/*
 * Takes the server's copy of the account document into the client once it has passed the version
 * check, decrypted and parsed.
 */
#include "core/client/backup/data_sync.h"

#include "core/account.h"

namespace corvane::client::backup {

void fetch_account_data(Client& client) {
  if (!client.account_key) return;
  const json::JsonValue answer = client.api.request("GET", "account/data");
  const std::uint64_t version = json::get_uint(answer, "version");
  if (version == 0) return;
  // An equal version passes and is read again: holding 7, a served 7 replaces the document and a 6
  // throws.
  if (version < client.account_version)
    throw Error::composed(
        fill("your homeserver served an older copy of your account data (version {}, but this "
             "device has seen version {})",
             {std::to_string(version), std::to_string(client.account_version)}));
  const Bytes ct = json::get_bytes(answer, "ct");
  Bytes plain;
  try {
    // The served version goes into the associated data, so an old ciphertext relabelled with a
    // newer number fails here.
    plain = account::decrypt(client.account_key->view(), account::data_aad(client.id, version), ct);
  } catch (const Error& e) {
    throw e.context("your homeserver served account data that doesn't decrypt");
  }
  // Parsing comes before both assignments, so a throw leaves the held document and version still
  // matching.
  client.account = read_account_data(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  client.account_version = version;
}

}  // namespace corvane::client::backup
