#include "core/client/backup/restore.h"

#include <map>

#include "core/account.h"
#include "core/client/backup/data_sync.h"
#include "core/client/backup/history_backup.h"
#include "core/client/history/history.h"

namespace corvane::client::backup {

namespace {

// Takes the account key from the server's "passphrase" wrap. Items that don't parse are
// passed over: another device's newer kind of wrap must not stop a restore.
void open_passphrase_wrap(Client& client, std::string_view passphrase) {
  const json::JsonValue answer = client.api.request("GET", "account/keys");
  std::optional<account::WrappedAccountKey> wrap;
  for (const json::JsonValue& item : json::get_array(answer, "items")) {
    try {
      account::WrappedAccountKey parsed = account::parse_wrapped_key(item);
      if (parsed.via != "passphrase") continue;
      wrap = std::move(parsed);
      break;
    } catch (const Error&) {
    }
  }
  if (!wrap) throw Error::literal("there's no backup passphrase on this account");
  if (!wrap->argon2) throw Error::literal("the backup's passphrase settings are missing");
  const crypto::Secret wrapping = account::passphrase_key(*wrap->argon2, passphrase);
  crypto::Secret key;
  try {
    key = account::unwrap_key(*wrap, client.id, wrapping.view());
  } catch (const Error&) {
    throw Error::literal("that passphrase doesn't open your backup");
  }
  client.account_key = std::move(key);
}

// The seqs to read, ascending and each once, and the newest seq the listing claims.
struct ReadPlan {
  std::vector<std::uint64_t> seqs;
  std::optional<std::uint64_t> newest_listed;
};

// Orders the listing by seq whatever order the server chose and starts at the newest
// snapshot (the lowest seq without one). Reading stops before the first seq that doesn't
// follow its predecessor: the incremental segments after a gap would be history with a hole
// in it, so none of them is trusted.
ReadPlan plan_reads(const std::vector<SegmentInfo>& listed) {
  std::map<std::uint64_t, bool> marked;  // seq -> whether any listing of it is a snapshot
  for (const SegmentInfo& s : listed) marked[s.seq] = marked[s.seq] || s.snapshot;
  ReadPlan plan;
  if (marked.empty()) return plan;
  plan.newest_listed = marked.rbegin()->first;
  auto start = marked.begin();
  for (auto it = marked.begin(); it != marked.end(); ++it)
    if (it->second) start = it;
  for (auto it = start; it != marked.end(); ++it) {
    if (!plan.seqs.empty() && it->first != plan.seqs.back() + 1) break;
    plan.seqs.push_back(it->first);
  }
  return plan;
}

Bytes read_segment(Client& client, const crypto::Secret& key, std::uint64_t seq) {
  const std::string seq_text = std::to_string(seq);
  const json::JsonValue answer = client.api.request("GET", "backup/get?seq=" + seq_text);
  const Bytes ct = json::get_bytes(answer, "ct");
  try {
    return account::decrypt(key.view(), account::backup_aad(client.id, seq), ct);
  } catch (const Error& e) {
    throw e.context(
        fill("backup segment {} doesn't decrypt: the server changed or moved it", {seq_text}),
        true);
  }
}

}  // namespace

std::uint64_t restore_backup(Client& client, const std::optional<std::string>& passphrase) {
  if (passphrase)
    open_passphrase_wrap(client, *passphrase);
  else if (!client.account_key)
    throw Error::literal("enter your backup passphrase");

  fetch_account_data(client);
  std::optional<std::uint64_t> claimed;
  if (client.account.backup) claimed = client.account.backup->seq;

  const ReadPlan plan = plan_reads(list_segments(client));
  if (plan.newest_listed && (!claimed || *claimed < *plan.newest_listed))
    claimed = plan.newest_listed;

  const crypto::Secret key = backup_key(*client.account_key);
  Bytes joined;
  for (const std::uint64_t seq : plan.seqs) {
    const Bytes plain = read_segment(client, key, seq);
    joined.insert(joined.end(), plain.begin(), plain.end());
  }

  // The listing may end early (a server that lost or withholds the newest segments) or have a
  // hole; either way the user learns that the history is not whole, and gets what was read.
  if (claimed && (plan.seqs.empty() || plan.seqs.back() < *claimed))
    client.alert("notice",
                 fill("Part of your backup is missing: your server has segments up to {}, but "
                      "your account says {}. It lost or withheld the newest messages.",
                      {plan.seqs.empty() ? std::string("none") : std::to_string(plan.seqs.back()),
                       std::to_string(*claimed)}));

  if (joined.empty()) return 0;
  return history::import(client, std::span<const std::uint8_t>(joined)).imported;
}

}  // namespace corvane::client::backup
