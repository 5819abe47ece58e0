/*
 * Turns each call into prepared SQL statements on one shared database connection and keeps no
 * state of its own between calls. Signed records and inbox items are stored as text, device keys
 * as raw blobs. Methods with several statements open no transaction themselves, so a failure half
 * way is undone only by the caller's. The devices rows decide who gets items: deliver writes one
 * inbox row per device, inbox reads them back with their positions as cursors, and ack deletes
 * what the client has taken. Single-row look-ups answer none when no row matches.
 */
#include "testserver/store.h"

#include <algorithm>
#include <cstring>

namespace corvane::testserver {
namespace {

std::span<const std::uint8_t> view(const DeviceKey& key) { return key; }

// Turns a stored blob back into a fixed-size key. The size check must come before the copy,
// because std::copy takes its length from the blob and a longer one would run past the end of the
// key.
DeviceKey device_key(const Bytes& b) {
  DeviceKey k{};
  if (b.size() != k.size()) defect("store: a device key of the wrong size");
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

}  // namespace

// Accepts exactly one spelling for each number: "0" and "120" pass, while "", "007", "+5" and "1a"
// give none.
std::optional<std::int64_t> parse_cursor(std::string_view text) {
  // Decimal, no sign, no leading zeros, within the JSON integer range.
  if (text.empty() || text.size() > 16) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  // At most 16 digits get here, so the value stays below 10^16 and this sum can't overflow 64
  // bits. That is why the range check can wait until after the loop.
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > json::max_int) return std::nullopt;
  return n;
}

std::optional<std::string> Store::setting(std::string_view name) {
  Statement s = db_.prepare("SELECT value FROM settings WHERE name = ?1");
  s.bind(1, name);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void Store::set_setting(std::string_view name, std::string_view value) {
  db_.prepare("INSERT OR REPLACE INTO settings (name, value) VALUES (?1, ?2)")
      .bind(1, name)
      .bind(2, value)
      .run();
}

// An account with a moved_accounts row doesn't count, even though its accounts row is still there.
bool Store::account_exists(std::string_view id) {
  Statement s = db_.prepare(
      "SELECT 1 FROM accounts WHERE id = ?1 AND NOT EXISTS "
      "(SELECT 1 FROM moved_accounts WHERE moved_accounts.id = ?1)");
  s.bind(1, id);
  return s.step();
}

bool Store::account_known(std::string_view id) {
  Statement s = db_.prepare("SELECT 1 FROM accounts WHERE id = ?1");
  s.bind(1, id);
  return s.step();
}

std::optional<std::string> Store::moved_home(std::string_view id) {
  Statement s = db_.prepare("SELECT home FROM moved_accounts WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

// Leaves the accounts row, chain, devices and sessions in place; the new row alone makes
// account_exists false. A second move overwrites the home.
void Store::set_moved(std::string_view id, std::string_view home) {
  db_.prepare("INSERT OR REPLACE INTO moved_accounts (id, home) VALUES (?1, ?2)")
      .bind(1, id)
      .bind(2, home)
      .run();
}

std::optional<std::string> Store::group_home(std::string_view id) {
  Statement s = db_.prepare("SELECT home FROM group_homes WHERE account = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void Store::note_group_home(std::string_view id, std::string_view home) {
  db_.prepare("INSERT OR REPLACE INTO group_homes (account, home) VALUES (?1, ?2)")
      .bind(1, id)
      .bind(2, home)
      .run();
}

// Looks at accounts alone, so the handle of a moved account still gives its id; moved_home tells
// the two cases apart.
std::optional<std::string> Store::account_by_handle(std::string_view handle) {
  Statement s = db_.prepare("SELECT id FROM accounts WHERE handle = ?1");
  s.bind(1, handle);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

std::optional<std::string> Store::handle_of(std::string_view id) {
  Statement s = db_.prepare("SELECT handle FROM accounts WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void Store::create_account(std::string_view id, std::string_view handle,
                           const signed_::SignedRecord& genesis,
                           const std::map<DeviceKey, std::string>& devices, std::uint64_t now) {
  db_.prepare("INSERT INTO accounts (id, handle, created) VALUES (?1, ?2, ?3)")
      .bind(1, id)
      .bind(2, handle)
      .bind(3, static_cast<std::int64_t>(now))
      .run();
  // The genesis takes seq 0, so the entries that follow it are numbered from 1 and chain(), which
  // sorts by seq, puts it first.
  db_.prepare("INSERT INTO chain_entries (account, seq, record) VALUES (?1, 0, ?2)")
      .bind(1, id)
      .bind(2, signed_::to_text(genesis))
      .run();
  // Only the keys are stored; the names in the map are not.
  for (const auto& [key, name] : devices) {
    db_.prepare("INSERT INTO devices (account, key) VALUES (?1, ?2)")
        .bind(1, id)
        .bind(2, view(key))
        .run();
  }
}

// An unknown account gives an empty chain, not an error.
identity::Chain Store::chain(std::string_view id) {
  identity::Chain records;
  Statement s = db_.prepare("SELECT record FROM chain_entries WHERE account = ?1 ORDER BY seq");
  s.bind(1, id);
  while (s.step()) records.push_back(signed_::parse_text(s.text(0)));
  return records;
}

// The caller chooses seq; nothing here checks that it follows on from the last stored entry.
void Store::append_entry(std::string_view id, std::uint64_t seq,
                         const signed_::SignedRecord& entry) {
  db_.prepare("INSERT INTO chain_entries (account, seq, record) VALUES (?1, ?2, ?3)")
      .bind(1, id)
      .bind(2, static_cast<std::int64_t>(seq))
      .bind(3, signed_::to_text(entry))
      .run();
}

// The entry at seq itself stays: with entries 0 to 4 and seq 2, entries 3 and 4 go. With seq 0
// only the genesis is left.
void Store::drop_entries_after(std::string_view id, std::uint64_t seq) {
  db_.prepare("DELETE FROM chain_entries WHERE account = ?1 AND seq > ?2")
      .bind(1, id)
      .bind(2, static_cast<std::int64_t>(seq))
      .run();
}

// Works on the difference between the stored keys and the wanted ones. With A and B stored and B
// and C wanted, A is wiped and returned, B is untouched and C is added. An empty map removes every
// device.
std::vector<DeviceKey> Store::replace_devices(std::string_view account,
                                              const std::map<DeviceKey, std::string>& keys) {
  std::vector<DeviceKey> gone;
  for (const DeviceKey& key : devices(account)) {
    if (!keys.contains(key)) gone.push_back(key);
  }
  for (const DeviceKey& key : gone) {
    // Each statement runs with the same two binds, so one added here must take the account as ?1
    // and the key as ?2.
    for (const char* sql : {"DELETE FROM devices WHERE account = ?1 AND key = ?2",
                            "DELETE FROM sessions WHERE account = ?1 AND device = ?2",
                            "DELETE FROM challenges WHERE account = ?1 AND device = ?2",
                            "DELETE FROM key_packages WHERE account = ?1 AND device = ?2",
                            "DELETE FROM last_resort_packages WHERE account = ?1 AND device = ?2",
                            "DELETE FROM inbox WHERE account = ?1 AND device = ?2"}) {
      db_.prepare(sql).bind(1, account).bind(2, view(key)).run();
    }
  }
  for (const auto& [key, name] : keys) {
    // OR IGNORE leaves the row of a staying device as it is. Replacing it instead would lose its
    // inbox_head.
    db_.prepare("INSERT OR IGNORE INTO devices (account, key) VALUES (?1, ?2)")
        .bind(1, account)
        .bind(2, view(key))
        .run();
  }
  return gone;
}

std::vector<DeviceKey> Store::devices(std::string_view account) {
  std::vector<DeviceKey> keys;
  Statement s = db_.prepare("SELECT key FROM devices WHERE account = ?1 ORDER BY key");
  s.bind(1, account);
  while (s.step()) keys.push_back(device_key(s.blob(0)));
  return keys;
}

// Rests on inbox_head answering none only when the devices row is missing, so a device that has
// had no deliveries still counts.
bool Store::is_device(std::string_view account, const DeviceKey& key) {
  return inbox_head(account, key).has_value();
}

std::optional<std::int64_t> Store::inbox_head(std::string_view account, const DeviceKey& key) {
  Statement s = db_.prepare("SELECT inbox_head FROM devices WHERE account = ?1 AND key = ?2");
  s.bind(1, account).bind(2, view(key));
  if (!s.step()) return std::nullopt;
  return s.integer(0);
}

void Store::set_challenge(std::string_view account, const DeviceKey& device, const Bytes& nonce,
                          std::uint64_t expires) {
  db_.prepare(
         "INSERT OR REPLACE INTO challenges (account, device, nonce, expires) "
         "VALUES (?1, ?2, ?3, ?4)")
      .bind(1, account)
      .bind(2, view(device))
      .bind(3, nonce)
      .bind(4, static_cast<std::int64_t>(expires))
      .run();
}

// The expiry is handed back without being compared to any clock, so the caller has to check it.
// Reading doesn't use the challenge up; drop_challenge does.
std::optional<std::pair<Bytes, std::uint64_t>> Store::challenge(std::string_view account,
                                                                const DeviceKey& device) {
  Statement s =
      db_.prepare("SELECT nonce, expires FROM challenges WHERE account = ?1 AND device = ?2");
  s.bind(1, account).bind(2, view(device));
  if (!s.step()) return std::nullopt;
  return std::make_pair(s.blob(0), static_cast<std::uint64_t>(s.integer(1)));
}

void Store::drop_challenge(std::string_view account, const DeviceKey& device) {
  db_.prepare("DELETE FROM challenges WHERE account = ?1 AND device = ?2")
      .bind(1, account)
      .bind(2, view(device))
      .run();
}

void Store::create_session(std::string_view token, std::string_view account,
                           const DeviceKey& device, std::uint64_t now) {
  db_.prepare("INSERT INTO sessions (token, account, device, created) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, token)
      .bind(2, account)
      .bind(3, view(device))
      .bind(4, static_cast<std::int64_t>(now))
      .run();
}

// Checks no age. A session ends when replace_devices deletes the rows of a device that left.
std::optional<Session> Store::session(std::string_view token) {
  Statement s = db_.prepare("SELECT account, device FROM sessions WHERE token = ?1");
  s.bind(1, token);
  if (!s.step()) return std::nullopt;
  return Session{s.text(0), device_key(s.blob(1))};
}

// Removes the ordinary packages only; the last-resort one stays until set_last_resort replaces it.
void Store::drop_packages(std::string_view account, const DeviceKey& device) {
  db_.prepare("DELETE FROM key_packages WHERE account = ?1 AND device = ?2")
      .bind(1, account)
      .bind(2, view(device))
      .run();
}

void Store::add_package(std::string_view account, const DeviceKey& device, const Bytes& data) {
  db_.prepare("INSERT INTO key_packages (account, device, data) VALUES (?1, ?2, ?3)")
      .bind(1, account)
      .bind(2, view(device))
      .bind(3, data)
      .run();
}

void Store::set_last_resort(std::string_view account, const DeviceKey& device, const Bytes& data) {
  db_.prepare(
         "INSERT OR REPLACE INTO last_resort_packages (account, device, data) "
         "VALUES (?1, ?2, ?3)")
      .bind(1, account)
      .bind(2, view(device))
      .bind(3, data)
      .run();
}

std::int64_t Store::package_count(std::string_view account, const DeviceKey& device) {
  Statement s = db_.prepare("SELECT count(*) FROM key_packages WHERE account = ?1 AND device = ?2");
  s.bind(1, account).bind(2, view(device));
  // A count query yields one row even when nothing matches, so the result of step needs no check
  // and no packages reads as 0.
  s.step();
  return s.integer(0);
}

std::optional<Bytes> Store::claim_package(std::string_view account, const DeviceKey& device) {
  // The oldest package is copied out so that the SELECT statement is destroyed at the end of the
  // inner block, before the DELETE touches the same table.
  std::optional<std::pair<std::int64_t, Bytes>> oldest;
  {
    Statement s = db_.prepare(
        "SELECT seq, data FROM key_packages WHERE account = ?1 AND device = ?2 "
        "ORDER BY seq LIMIT 1");
    s.bind(1, account).bind(2, view(device));
    if (s.step()) oldest.emplace(s.integer(0), s.blob(1));
  }
  if (oldest) {
    // Deletes by seq alone, which relies on seq being unique across all devices' packages.
    db_.prepare("DELETE FROM key_packages WHERE seq = ?1").bind(1, oldest->first).run();
    return std::move(oldest->second);
  }
  // Reached only when no ordinary package is left. Nothing is deleted, so repeated claims get the
  // same last-resort package.
  Statement s =
      db_.prepare("SELECT data FROM last_resort_packages WHERE account = ?1 AND device = ?2");
  s.bind(1, account).bind(2, view(device));
  if (!s.step()) return std::nullopt;
  return s.blob(0);
}

// The item is serialised once and stored alike for each device, without a cursor, since the
// position differs per row. An account with no devices stores nothing and gives 0.
std::size_t Store::deliver(std::string_view account, const json::JsonValue& item) {
  const std::string text = json::to_text(item);
  const std::vector<DeviceKey> keys = devices(account);
  for (const DeviceKey& key : keys) {
    db_.prepare("INSERT INTO inbox (account, device, item) VALUES (?1, ?2, ?3)")
        .bind(1, account)
        .bind(2, view(key))
        .bind(3, text)
        .run();
    // Must directly follow the inbox insert, because last_insert_rowid() is the connection's
    // latest insert. If two devices get rows 41 and 42, their heads become 41 and 42. Being kept
    // on the device row, the head survives an ack that empties the inbox.
    db_.prepare(
           "UPDATE devices SET inbox_head = last_insert_rowid() "
           "WHERE account = ?1 AND key = ?2")
        .bind(1, account)
        .bind(2, view(key))
        .run();
  }
  return keys.size();
}

std::vector<InboxEntry> Store::inbox(std::string_view account, const DeviceKey& device,
                                     std::int64_t after, std::size_t limit) {
  std::vector<InboxEntry> entries;
  Statement s = db_.prepare(
      "SELECT seq, item FROM inbox WHERE account = ?1 AND device = ?2 AND seq > ?3 "
      "ORDER BY seq LIMIT ?4");
  s.bind(1, account).bind(2, view(device)).bind(3, after).bind(4, static_cast<std::int64_t>(limit));
  while (s.step()) {
    InboxEntry entry;
    entry.seq = s.integer(0);
    entry.item = json::parse(s.text(1));
    // Added on the way out as decimal text, the form parse_cursor reads, so a client can send it
    // back as the next `after` or `upto`. Since `after` is exclusive, 41 continues with the first
    // item above 41.
    entry.item.set("cursor", std::to_string(entry.seq));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::int64_t Store::ack(std::string_view account, const DeviceKey& device, std::int64_t upto) {
  db_.prepare("DELETE FROM inbox WHERE account = ?1 AND device = ?2 AND seq <= ?3")
      .bind(1, account)
      .bind(2, view(device))
      .bind(3, upto)
      .run();
  // Counts the rows of the DELETE just run, so no other statement may come between. Acking the
  // same position again gives 0.
  return db_.changes();
}

void Store::add_invite(std::string_view code, std::uint64_t uses) {
  db_.prepare("INSERT INTO invites (code, uses) VALUES (?1, ?2)")
      .bind(1, code)
      .bind(2, static_cast<std::int64_t>(uses))
      .run();
}

// Uses the same test as use_invite, so a code stored with 0 uses counts as missing.
bool Store::invite_exists(std::string_view code) {
  Statement s = db_.prepare("SELECT 1 FROM invites WHERE code = ?1 AND uses > 0");
  s.bind(1, code);
  return s.step();
}

bool Store::use_invite(std::string_view code) {
  // Checks and takes a use in one statement. A code with 2 uses goes to 1 and stays, then to 0 and
  // is deleted below; a third try matches no row and gives false.
  db_.prepare("UPDATE invites SET uses = uses - 1 WHERE code = ?1 AND uses > 0")
      .bind(1, code)
      .run();
  // Has to be read before the DELETE, which sets the change count anew.
  if (db_.changes() == 0) return false;
  db_.prepare("DELETE FROM invites WHERE code = ?1 AND uses <= 0").bind(1, code).run();
  return true;
}

// seq orders proofs by when they were kept, across all accounts: one above the highest, or 1 in an
// empty table. A device that sends a new proof therefore becomes the newest again.
void Store::keep_link_proof(const DeviceKey& device, std::string_view account,
                            const signed_::SignedRecord& proof, std::size_t keep) {
  db_.prepare(
         "INSERT OR REPLACE INTO link_proofs (device, account, record, seq) "
         "VALUES (?1, ?2, ?3, (SELECT coalesce(max(seq), 0) + 1 FROM link_proofs))")
      .bind(1, view(device))
      .bind(2, account)
      .bind(3, signed_::to_text(proof))
      .run();
  // Runs after the insert, so the new proof counts towards `keep`. With keep 2 and devices A, B
  // and C at seq 1, 2 and 3, A's proof goes. Other accounts' proofs are not touched.
  db_.prepare(
         "DELETE FROM link_proofs WHERE account = ?1 AND device NOT IN "
         "(SELECT device FROM link_proofs WHERE account = ?1 ORDER BY seq DESC LIMIT ?2)")
      .bind(1, account)
      .bind(2, static_cast<std::int64_t>(keep))
      .run();
}

std::optional<std::pair<std::string, signed_::SignedRecord>> Store::link_proof(
    const DeviceKey& device) {
  Statement s = db_.prepare("SELECT account, record FROM link_proofs WHERE device = ?1");
  s.bind(1, view(device));
  if (!s.step()) return std::nullopt;
  return std::make_pair(s.text(0), signed_::parse_text(s.text(1)));
}

bool Store::trim_commits(std::span<const std::uint8_t> group, std::uint64_t below) {
  // max() means the mark never moves back: at 10, a call with 7 leaves 10 and one with 12 makes it
  // 12. The row counts as changed even when its value stays the same, so a zero count below means
  // that the group is unknown.
  db_.prepare("UPDATE hub_groups SET trimmed_below = max(trimmed_below, ?2) WHERE id = ?1")
      .bind(1, group)
      .bind(2, static_cast<std::int64_t>(below))
      .run();
  if (db_.changes() == 0) return false;
  // The commit of epoch `below` itself is kept: trimming at 12 removes epoch 11 and leaves 12.
  db_.prepare("DELETE FROM hub_commits WHERE grp = ?1 AND epoch < ?2")
      .bind(1, group)
      .bind(2, static_cast<std::int64_t>(below))
      .run();
  return true;
}

}  // namespace corvane::testserver
