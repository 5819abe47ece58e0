#include "core/client/backup/history_backup.h"

#include <algorithm>

#include "core/account.h"
#include "core/client/backup/account_data_write.h"
#include "core/client/backup/backup.h"
#include "core/client/history/history.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "crypto/hkdf.h"

namespace corvane::client::backup {

namespace {

constexpr std::size_t max_segment = 1'048'576;
constexpr std::uint64_t refresh_interval = 86'400;
constexpr std::uint64_t segments_per_snapshot = 30;
constexpr int strong_enough = 4;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What a line costs in a segment: its bytes and the line feed that ends it.
std::uint64_t line_cost(const std::string& line) { return line.size() + 1; }

void store_passphrase_wrap(Client& client, const crypto::Secret& key, std::string_view passphrase) {
  const account::PassphraseSettings settings = account::new_passphrase_settings();
  const crypto::Secret wrapping = account::passphrase_key(settings, passphrase);
  const account::WrappedAccountKey wrap = account::wrap_key_with_passphrase(
      client.id, "passphrase", wrapping.view(), key.view(), settings);
  json::JsonValue body = json::JsonValue::object();
  body.set("set", account::wrapped_key_json(wrap));
  client.api.request("POST", "account/keys", body);
}

void put_segment(Client& client, std::uint64_t seq, std::span<const std::uint8_t> plaintext,
                 bool snapshot_mark) {
  if (!client.account_key) throw Error::literal("no account key");
  // A server that lists a segment at the very end of the number range leaves no seq for the
  // next one; the backup can't go on there.
  if (seq > static_cast<std::uint64_t>(json::max_int))
    throw Error::literal("your backup has used up its segment numbers and can't be continued");
  const crypto::Secret key = backup_key(*client.account_key);
  json::JsonValue body = json::JsonValue::object();
  body.set("seq", seq);
  body.set("ct", json::JsonValue::bytes(
                     account::encrypt(key.view(), account::backup_aad(client.id, seq), plaintext)));
  if (snapshot_mark) body.set("snapshot", true);
  client.api.request("POST", "backup/put", body);
}

void move_pointer(Client& client, std::uint64_t seq) {
  write_account_data(client, [&](AccountData& data) {
    data.backup = BackupPointer{client.device_key, seq};
  });
  client.backup.last = platform::now();
}

}  // namespace

crypto::Secret backup_key(const crypto::Secret& account_key) {
  const crypto::Secret prk = crypto::hkdf::extract(crypto::hkdf::Hash::sha256,
                                                   bytes_of("quendary backup"), account_key.view());
  return crypto::hkdf::expand(crypto::hkdf::Hash::sha256, prk.view(), bytes_of("segments"), 16);
}

void enable_backup(Client& client, std::string_view passphrase) {
  const std::string first_label = client.handle.substr(0, client.handle.find('.'));
  if (account::passphrase_strength(passphrase, {client.handle, first_label}) < strong_enough)
    throw Error::literal(
        "that passphrase is too easy to guess. Use the suggested one, or a longer one.");
  const crypto::Secret key = account_key(client);
  store_passphrase_wrap(client, key, passphrase);
  client.backup.on = true;
  snapshot(client);
  store::save_profile(client);
}

void change_passphrase(Client& client, std::string_view passphrase) {
  if (account::passphrase_strength(passphrase, {client.handle}) < strong_enough)
    throw Error::literal("that passphrase is too easy to guess");
  if (!client.account_key) throw Error::literal("no account key on this device");
  store_passphrase_wrap(client, *client.account_key, passphrase);
}

void disable_backup(Client& client) {
  json::JsonValue body = json::JsonValue::object();
  body.set("remove", "passphrase");
  client.api.request("POST", "account/keys", body);
  client.backup.on = false;
  client.backup.pending.clear();
  write_account_data(client, [](AccountData& data) { data.backup.reset(); });
}

void backup_now(Client& client) {
  if (!client.backup.on) throw Error::literal("the backup is off");
  if (client.account.backup)
    refresh_backup(client, true);
  else
    snapshot(client);
  store::save_profile(client);
}

bool refresh_backup(Client& client, bool forced) {
  BackupState& state = client.backup;
  if (!state.on) return false;
  const auto& pointer = client.account.backup;
  if (pointer && pointer->device != client.device_key) {
    // Another device has taken over the backups; this one stops.
    state.on = false;
    return false;
  }
  if (state.pending.empty()) return false;
  std::uint64_t size = 0;
  for (const std::string& line : state.pending) size += line_cost(line);
  const std::uint64_t now = platform::now();
  const bool day_passed = now >= state.last && now - state.last >= refresh_interval;
  if (!forced && size < max_segment && !day_passed) return false;
  // Without a pointer no segment is known to stand before these lines (the backup was just
  // turned on, or its pointer was removed since): numbering them from 0 would overwrite
  // whatever the server still holds there, so the whole history goes up after it instead.
  if (state.since_snapshot >= segments_per_snapshot || !pointer) {
    snapshot(client);
    return true;
  }
  std::uint64_t seq = pointer->seq + 1;
  // The lines leave `pending` only once their segment is up, so that a profile saved in
  // between (every upload saves one) still holds every line not yet on the server.
  const std::vector<std::string> lines = state.pending;
  std::size_t next = 0;
  while (next < lines.size()) {
    std::size_t end = next;
    std::uint64_t run = 0;
    do {
      run += line_cost(lines[end]);
      ++end;
    } while (end < lines.size() && run + line_cost(lines[end]) <= max_segment);
    std::string plaintext;
    plaintext.reserve(run);
    for (std::size_t i = next; i < end; ++i) {
      plaintext += lines[i];
      plaintext += '\n';
    }
    upload_segment(client, seq, bytes_of(plaintext), false);
    state.pending.erase(state.pending.begin(),
                        state.pending.begin() + static_cast<std::ptrdiff_t>(end - next));
    ++state.since_snapshot;
    ++seq;
    next = end;
  }
  return true;
}

void snapshot(Client& client) {
  std::uint64_t seq = 0;
  for (const SegmentInfo& segment : list_segments(client)) seq = std::max(seq, segment.seq + 1);
  const std::vector<std::string> pieces = split_lines(history::export_(client), max_segment);
  // The pointer moves only once every piece is up. A restore starts at the newest snapshot
  // mark, so with the pointer on a piece of a snapshot cut short (by a failure or a quit), the
  // segments that follow would make a backup without the pieces that never went up; with the
  // pointer where it was, the next upload makes the whole snapshot again.
  for (std::size_t i = 0; i < pieces.size(); ++i)
    put_segment(client, seq + i, bytes_of(pieces[i]), i == 0);
  move_pointer(client, seq + pieces.size() - 1);
  client.backup.pending.clear();
  client.backup.since_snapshot = 0;
}

void upload_segment(Client& client, std::uint64_t seq, std::span<const std::uint8_t> plaintext,
                    bool snapshot_mark) {
  put_segment(client, seq, plaintext, snapshot_mark);
  move_pointer(client, seq);
}

std::vector<SegmentInfo> list_segments(Client& client) {
  const json::JsonValue answer = client.api.request("GET", "backup/list");
  std::vector<SegmentInfo> segments;
  for (const json::JsonValue& item : json::get_array(answer, "segments")) {
    const json::JsonValue* seq = json::get(item, "seq");
    const std::int64_t* number = seq ? seq->as_int() : nullptr;
    if (number == nullptr || *number < 0) continue;
    const json::JsonValue* mark = json::get(item, "snapshot");
    const bool* flag = mark ? mark->as_bool() : nullptr;
    segments.push_back({static_cast<std::uint64_t>(*number), flag != nullptr && *flag});
  }
  return segments;
}

std::vector<std::string> split_lines(std::string_view text, std::size_t max) {
  std::vector<std::string> pieces(1);
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::size_t length = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line = text.substr(0, length);
    text.remove_prefix(length);
    if (!pieces.back().empty() && pieces.back().size() + line.size() > max) pieces.emplace_back();
    pieces.back() += line;
  }
  return pieces;
}

}  // namespace corvane::client::backup
