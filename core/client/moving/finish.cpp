#include "core/client/moving/finish.h"

#include <algorithm>

#include "core/client/backup/account_data_write.h"
#include "core/client/backup/history_backup.h"
#include "core/client/chains.h"
#include "core/client/chats/chats.h"
#include "core/client/moving/move.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"

namespace corvane::client::moving {

using json::JsonValue;

bool finish_move(Client& client) {
  if (!client.pending_move) return false;
  const PendingMove move = *client.pending_move;

  const PeerChain own = with_context("checking whether the old home took the move", [&] {
    return fetch_peer_chain(client, client.id, "", false);
  });
  const auto found = std::find_if(own.entries.begin(), own.entries.end(), [&](const auto& e) {
    const signed_::Digest digest = signed_::digest(e);
    return std::equal(digest.begin(), digest.end(), move.entry.begin(), move.entry.end());
  });
  if (found == own.entries.end()) {
    client.pending_move.reset();
    store::save_profile(client);
    return false;
  }

  std::string url = move.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  const identity::Chain entries(own.entries.begin(), found + 1);
  api::ApiClient target(url, "");
  try {
    // The record may come from a profile on disk: its address is checked like a typed one.
    api::check_server_url(url);
    target.request("POST", "register",
                   move_notice(client, entries, move.server, move.invite, false));
  } catch (const Error& e) {
    throw e.context(fill("your move to {} is half done: {} has the move, but {} hasn't taken the "
                         "account yet. Corvane tries again each time it signs in",
                         {move.server, client.server, move.server}),
                    true);
  }

  // From here on the client is on the new home. The record stays until the end: a device
  // stopped before then registers again (the new home answers a repeated registration as it
  // did the first) and goes through these steps once more.
  client.api = std::move(target);
  client.server = move.server;
  client.handle = move.handle;
  // The new home holds no key packages of this device: the sign-in uploads them, with their
  // private keys on disk before they go (a quit right after the upload must not leave the
  // new home handing out packages whose keys were lost).
  client.needs_key_packages = true;
  store::save_profile(client);
  sign_in(client);

  // Best effort from here: the account is on the new home whatever becomes of these.
  if (move.keys) {
    for (const JsonValue& item : carried_keys(*move.keys)) {
      try {
        JsonValue body = JsonValue::object();
        body.set("set", item);
        client.api.request("POST", "account/keys", body);
      } catch (const Error&) {
      }
    }
  }

  // The document this device last read or wrote goes to the new home as its first version,
  // without the backup pointer: that names a segment of the old home. Until a snapshot here
  // sets it again there is none, so a snapshot refused here is made by the next upload, and
  // no segment follows one the new home doesn't have.
  if (client.account_key && client.account_version != 0) {
    client.account_version = 0;
    backup::AccountData record = backup::account_data_record(client.account);
    record.backup.reset();
    try {
      backup::rewrite_account_data(client, record);
    } catch (const Error&) {
    }
  }
  if (client.backup.on) {
    try {
      snapshot_if_on(client);
    } catch (const Error&) {
    }
  }

  client.device_sync.insert(client.id);
  note_all_chats(client, fill("You moved to {}.", {move.server}));
  client.pending_move.reset();
  store::save_profile(client);
  return true;
}

void note_all_chats(Client& client, std::string_view text) {
  std::vector<ChatKey> keys;
  for (const auto& [key, chat] : client.chats) keys.push_back(key);
  for (const ChatKey& key : keys) chats::add_note(client, key, std::string(text));
}

void snapshot_if_on(Client& client) {
  // The pointer names a segment of the home the backup was on; the snapshot, once it is up,
  // writes the new one.
  client.account.backup.reset();
  if (!client.backup.on) throw Error::literal("the backup is off");
  backup::snapshot(client);
  store::save_profile(client);
}

}  // namespace corvane::client::moving
