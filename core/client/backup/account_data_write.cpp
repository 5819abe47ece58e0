#include "core/client/backup/account_data_write.h"

#include "core/account.h"
#include "core/client/backup/backup.h"
#include "core/client/backup/data_sync.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "core/unicode.h"

namespace corvane::client::backup {

namespace {

constexpr int max_attempts = 5;
constexpr std::size_t max_nickname = 64;

// A refusal because `replaces` no longer names the server's version: another device wrote.
bool overtaken(const Error& e) {
  const api::ApiError* api = e.api_error();
  return api != nullptr && api->status == 409;
}

}  // namespace

void write_account_data(Client& client, const std::function<void(AccountData&)>& change) {
  const crypto::Secret key = account_key(client);
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    fetch_account_data(client);
    // The next version must still be a number every side can read and write; past the end
    // of that range there is no next version, and a write would only ever be refused.
    if (client.account_version >= static_cast<std::uint64_t>(json::max_int))
      throw Error::literal(
          "your account data has used up its version numbers and can't be changed any more");
    AccountData copy = account_data_record(client.account);
    change(copy);
    const std::uint64_t next = client.account_version + 1;
    const std::string text = account_data_json(copy);
    json::JsonValue body = json::JsonValue::object();
    body.set("ct",
             json::JsonValue::bytes(account::encrypt(
                 key.view(), account::data_aad(client.id, next),
                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
    body.set("replaces", client.account_version);
    try {
      client.api.request("POST", "account/data", body);
    } catch (const Error& e) {
      if (overtaken(e)) continue;
      throw;
    }
    client.account = std::move(copy);
    client.account_version = next;
    store::save_profile(client);
    return;
  }
  throw Error::literal("your other devices kept changing your settings; try again");
}

AccountData account_data_record(const AccountData& data) { return data; }

void set_nickname(Client& client, std::string_view identity_id, std::string_view nickname) {
  const std::string trimmed(unicode::trim_white_space(nickname));
  if (unicode::scalar_count(trimmed) > max_nickname)
    throw Error::literal("a nickname is at most 64 characters");
  const std::string id(identity_id);
  write_account_data(client, [&](AccountData& data) {
    if (trimmed.empty())
      data.nicknames.erase(id);
    else
      data.nicknames[id] = trimmed;
  });
}

void set_settings(Client& client, const json::JsonValue& settings) {
  if (settings.as_object() == nullptr) throw Error::literal("settings are an object");
  write_account_data(client, [&](AccountData& data) { data.settings = settings; });
}

void claim_backup_device(Client& client) {
  if (!client.account.backup) return;
  // The pointer's segment as this device knew it: taking over doesn't skip or repeat one.
  const std::uint64_t seq = client.account.backup->seq;
  write_account_data(client, [&](AccountData& data) {
    data.backup = BackupPointer{client.device_key, seq};
  });
  client.backup.on = true;
  client.backup.last = platform::now();
}

void rewrite_account_data(Client& client, const AccountData& record) {
  write_account_data(client, [&](AccountData& data) { data = account_data_record(record); });
}

}  // namespace corvane::client::backup
