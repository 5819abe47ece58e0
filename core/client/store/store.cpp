#include "core/client/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/client/profiles/presence.h"
#include "core/client/store/encrypt.h"
#include "core/client/sync/chats_file.h"
#include "core/platform/clock.h"
#include "core/platform/files.h"
#include "crypto/ed25519.h"

namespace corvane::client::store {

namespace fs = std::filesystem;
using json::JsonValue;

namespace {

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A companion file's text: none when it is missing. One that exists but can't be read, or
// isn't JSON at all, is an error: taking it for empty would let the next save overwrite
// whatever it still holds.
std::optional<std::string> read_companion(const fs::path& folder, std::string_view name) {
  const fs::path file = folder / name;
  try {
    std::optional<Bytes> contents = platform::read_profile_file(file);
    if (!contents) return std::nullopt;
    std::string text = as_string(*contents);
    json::parse(text);
    return text;
  } catch (const Error& e) {
    throw e.context(fill("can't read {}", {file.string()}), true);
  }
}

const JsonValue* member(const JsonValue& v, std::string_view key) { return json::get(v, key); }

bool bool_or(const JsonValue& v, std::string_view key, bool fallback) {
  const JsonValue* m = member(v, key);
  return m && m->as_bool() ? *m->as_bool() : fallback;
}

std::uint64_t uint_or(const JsonValue& v, std::string_view key, std::uint64_t fallback) {
  const JsonValue* m = member(v, key);
  return m && m->as_int() && *m->as_int() >= 0 ? static_cast<std::uint64_t>(*m->as_int())
                                               : fallback;
}

std::optional<std::string> text_of(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  if (m && m->as_text()) return *m->as_text();
  return std::nullopt;
}

std::optional<Bytes> bytes_of(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m ? json::as_bytes(*m) : std::nullopt;
}

// The stored presence is sent again as it stands by a resume, so only what could have been
// set is taken; anything else reads as the presence of a new client.
Presence read_presence(const JsonValue& v) {
  Presence p;
  if (auto s = text_of(v, "state"); s && profiles::is_presence_state(*s)) p.state = *s;
  if (auto s = text_of(v, "status")) {
    profiles::Trimmed status = profiles::trim(*s);
    if (status.length <= profiles::max_status) p.status = std::move(status.text);
  }
  return p;
}

BackupState read_backup(const JsonValue& v) {
  BackupState b;
  b.on = bool_or(v, "on", false);
  b.last = uint_or(v, "last", 0);
  b.since_snapshot = uint_or(v, "since_snapshot", 0);
  if (const JsonValue* pending = member(v, "pending"); pending && pending->as_array())
    for (const auto& line : *pending->as_array())
      if (line.as_text()) b.pending.push_back(*line.as_text());
  return b;
}

JsonValue write_backup(const BackupState& b) {
  JsonValue v = JsonValue::object();
  v.set("on", b.on);
  v.set("last", b.last);
  v.set("since_snapshot", b.since_snapshot);
  json::Array pending;
  for (const auto& line : b.pending) pending.emplace_back(line);
  v.set("pending", std::move(pending));
  return v;
}

// Replays every stored chain for the handle and home caches; a chain that no longer
// validates stays stored and simply gives nothing.
void refill_chain_caches(Client& client) {
  for (const auto& [id, chain] : client.chains) {
    try {
      const auto steps = identity::validate_chain(chain);
      if (steps.empty()) continue;
      client.chain_handles[id] = steps.back().state.handle;
      client.chain_homes[id] = steps.back().state.home;
    } catch (const Error&) {
    }
  }
}

// Brings the saved member texts of one file up to date with the map's marks, and tells
// whether the file must be written. Only marked entries are serialised again; the new texts
// are all made before any is stored and before the marks are cleared, so a defect in one
// leaves both as they were. The file counts as not current from then until it is written.
template <class Map, class Write>
bool update_members(SavedFile& saved, Map& map, const Write& write) {
  if (!map.any_marked()) return !saved.current;
  if (map.all_marked()) {
    std::map<std::string, std::string> members;
    for (const auto& [key, value] : map.view()) write(key, value, members[key]);
    saved.members = std::move(members);
  } else {
    std::vector<std::pair<std::string, std::optional<std::string>>> changed;
    for (const auto& key : map.marked()) {
      const auto it = map.view().find(key);
      if (it == map.view().end()) {
        changed.emplace_back(key, std::nullopt);
        continue;
      }
      std::string text;
      write(key, it->second, text);
      changed.emplace_back(key, std::move(text));
    }
    for (auto& [key, text] : changed) {
      if (text)
        saved.members[key] = std::move(*text);
      else
        saved.members.erase(key);
    }
  }
  map.clear_marks();
  saved.current = false;
  return true;
}

// The saved members as the pieces of one canonical object.
std::vector<std::string_view> pieces_of(const SavedFile& saved) {
  std::vector<const std::string*> members;
  members.reserve(saved.members.size());
  for (const auto& [key, text] : saved.members) members.push_back(&text);
  // The map keeps byte order, which is the canonical order unless a name holds characters from
  // U+E000 up; such names come only from a file someone else wrote, and are sorted here.
  bool sorted = true;
  std::string_view previous;
  bool first = true;
  for (const auto& [key, text] : saved.members) {
    if (!first && !json::member_less(previous, key)) sorted = false;
    previous = key;
    first = false;
  }
  if (!sorted) {
    std::vector<std::pair<std::string_view, const std::string*>> named;
    for (const auto& [key, text] : saved.members) named.emplace_back(key, &text);
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& a, const auto& b) { return json::member_less(a.first, b.first); });
    members.clear();
    for (const auto& [key, text] : named) members.push_back(text);
  }
  return sync::member_pieces(members);
}

}  // namespace

void create_private_folder(const fs::path& folder) {
  fs::path path;
  for (const auto& part : folder.lexically_normal()) {
    path /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    const int err = errno;
    std::error_code ec;
    if (err == EEXIST && fs::is_directory(path, ec)) continue;
    throw Error::system(std::error_code(err, std::generic_category()),
                        fill("creating {}", {path.string()}));
  }
}

PendingMove read_entry_record(const JsonValue& value) {
  PendingMove move;
  move.url = json::get_text(value, "url");
  move.server = json::get_text(value, "server");
  move.handle = json::get_text(value, "handle");
  move.invite = json::get_text(value, "invite");
  move.entry = json::get_bytes(value, "entry");
  if (move.entry.size() != 32) throw Error::literal("entry: not 32 bytes");
  if (const JsonValue* keys = member(value, "keys")) move.keys = *keys;
  return move;
}

JsonValue write_entry_record(const PendingMove& move) {
  JsonValue v = JsonValue::object();
  v.set("url", move.url);
  v.set("server", move.server);
  v.set("handle", move.handle);
  v.set("invite", move.invite);
  v.set("entry", JsonValue::bytes(move.entry));
  if (move.keys) v.set("keys", *move.keys);
  return v;
}

VerifiedDevices read_devices_record(const JsonValue& value) {
  VerifiedDevices record;
  for (const auto& key : json::get_array(value, "devices"))
    if (auto bytes = json::as_bytes(key))
      if (auto k = key32(*bytes)) record.devices.insert(*k);
  record.ts = uint_or(value, "ts", 0);
  record.changed = bool_or(value, "changed", false);
  return record;
}

JsonValue write_devices_record(const VerifiedDevices& record) {
  JsonValue v = JsonValue::object();
  json::Array devices;
  for (const auto& key : record.devices) devices.push_back(JsonValue::bytes(key));
  v.set("devices", std::move(devices));
  v.set("ts", record.ts);
  v.set("changed", record.changed);
  return v;
}

Client load_profile(const fs::path& folder) {
  // A plain profile that was being encrypted when the program stopped is finished first, so
  // that what follows reads one profile under one key.
  finish_encrypting(folder);
  const fs::path state_file = folder / "state.json";
  std::error_code ec;
  if (!fs::exists(state_file, ec) && fs::exists(folder / "state.cbor", ec))
    throw Error::literal(
        "this profile is from Corvane on wire version 0, which v1 servers don't speak; set up a "
        "new account");

  std::optional<Bytes> state_bytes;
  try {
    state_bytes = platform::read_profile_file(state_file);
  } catch (const Error& e) {
    throw e.context(fill("can't read {}", {state_file.string()}), true);
  }
  if (!state_bytes)
    throw Error::composed(fill("{} doesn't exist", {state_file.string()}))
        .context(fill("no identity in {} (run register first)", {folder.string()}), true);
  const JsonValue state = json::parse(*state_bytes);

  const std::uint64_t version = uint_or(state, "v", 0);
  if (version > static_cast<std::uint64_t>(format_version))
    throw Error::composed(
        fill("this profile was written by a newer Corvane (format {}); update the app",
             {std::to_string(version)}));

  const Bytes seed = json::get_bytes(state, "device");
  if (seed.size() != 32) throw Error::literal("bad device key");
  crypto::Secret device(seed);
  const std::string id = json::get_text(state, "id");

  // Read every companion file before anything is built, so one that can't be read stops the
  // load before a conversion could write over it.
  const auto mls_text = read_companion(folder, "mls.json");
  const auto chains_text = read_companion(folder, "chains.json");
  const auto log_text = read_companion(folder, "log.json");
  const auto profiles_text = read_companion(folder, "profiles.json");
  std::optional<std::string> chats_text, history_text;
  if (version == static_cast<std::uint64_t>(format_version))
    chats_text = read_companion(folder, "chats.json");
  else
    history_text = read_companion(folder, "history.json");

  const auto public_key = crypto::ed25519::public_key(device);
  mls::MlsContext mls_context =
      mls_text ? mls::new_context(id, device, public_key, std::string_view(*mls_text))
               : mls::new_context(id, device, public_key);

  const std::string url = json::get_text(state, "url");
  api::ApiClient api(url, text_of(state, "client").value_or(""));
  if (auto token = text_of(state, "token")) api.set_token(*token);

  Client client(folder, std::move(api), json::get_text(state, "server"), id,
                json::get_text(state, "handle"), std::move(device), std::move(mls_context));

  std::map<std::string, Bytes> legacy_groups;
  for (const auto& element : json::get_array(state, "peers")) {
    const std::string peer_id = json::get_text(element, "id");
    if (auto group = bytes_of(element, "group")) legacy_groups[peer_id] = *group;
    client.device_sync.insert(peer_id);
    Peer peer;
    peer.handle = json::get_text(element, "handle");
    peer.state = peer_state_from(json::get_text(element, "state"));
    peer.request = bytes_of(element, "request");
    client.peers[peer_id] = std::move(peer);
  }

  if (const JsonValue* verified = member(state, "verified"); verified && verified->as_object())
    for (const auto& [key, value] : *verified->as_object()) {
      try {
        client.verified[key] = read_devices_record(value);
      } catch (const Error&) {
      }
    }
  if (const JsonValue* rounds = member(state, "rounds"); rounds && rounds->as_object())
    for (const auto& [key, value] : *rounds->as_object())
      if (auto round = verify::read_rounds(value)) client.rounds[key] = std::move(*round);

  if (chains_text) client.chains = sync::read_chains(*chains_text);
  if (log_text) {
    const JsonValue log = json::parse(*log_text);
    if (log.as_object())
      for (const auto& [key, value] : *log.as_object()) {
        if (!value.as_array()) continue;
        auto& lines = client.log[key];
        for (const auto& line : *value.as_array())
          if (line.as_text()) lines.push_back(*line.as_text());
      }
  }

  if (auto key = bytes_of(state, "account_key"); key && key->size() == 16)
    client.account_key = crypto::Secret(*key);
  client.link_secret = bytes_of(state, "link_secret");
  client.link_bundle = bytes_of(state, "link_bundle");
  if (const JsonValue* account = member(state, "account")) {
    try {
      client.account = backup::read_account_data(json::to_text(*account));
    } catch (const Error&) {
    }
    client.account_version = uint_or(state, "account_version", 0);
  }
  if (const JsonValue* backup = member(state, "backup"); backup && backup->as_object())
    client.backup = read_backup(*backup);
  client.call_direct = bool_or(state, "call_direct", false);
  if (auto rotation = bytes_of(state, "pending_rotation"); rotation && rotation->size() == 32)
    client.pending_rotation = rotation;
  if (const JsonValue* move = member(state, "pending_move")) {
    try {
      client.pending_move = read_entry_record(*move);
    } catch (const Error&) {
    }
  }
  // Only an offset a server could have set is restored: one further off came from a damaged
  // or planted file and would move every account's clock.
  if (const JsonValue* offset = member(state, "clock_offset");
      offset && offset->as_int() && *offset->as_int() >= -platform::max_server_offset &&
      *offset->as_int() <= platform::max_server_offset)
    platform::set_clock_offset(*offset->as_int());
  if (const JsonValue* presence = member(state, "presence"); presence && presence->as_object())
    client.presence = read_presence(*presence);
  client.needs_key_packages = bool_or(state, "needs_key_packages", false);
  if (const JsonValue* wrap = member(state, "pending_wrap"); wrap && wrap->as_object())
    client.pending_recovery_wrap = *wrap;
  client.fell_behind_since = uint_or(state, "fell_behind_since", 0);
  client.rejoined_at = uint_or(state, "rejoined_at", 0);

  if (profiles_text) {
    const JsonValue cards = json::parse(*profiles_text);
    if (cards.as_object())
      for (const auto& [key, value] : *cards.as_object())
        if (auto card = profiles::read_stored_card(value)) client.profiles[key] = std::move(*card);
  }

  refill_chain_caches(client);

  if (version == static_cast<std::uint64_t>(format_version)) {
    if (chats_text) client.chats = sync::read_chats(*chats_text);
    return client;
  }

  client.chats = sync::read_history_file(client.id, legacy_groups, history_text.value_or(""));
  if (version == 0) client.needs_key_packages = true;
  save_profile(client);
  fs::remove(folder / "history.json", ec);
  return client;
}

void save_profile(Client& client) {
  // The folder is made only by what makes an account (registration, linking, recovery,
  // import). A save that finds it gone is for an account removed meanwhile: writing would
  // bring back, outside its key, what the user deleted.
  std::error_code ec;
  if (!fs::is_directory(client.folder, ec))
    throw Error::composed(fill("the profile folder {} is gone", {client.folder.string()}));

  std::string base;
  try {
    base = client.api.base();
  } catch (const Error&) {
  }

  JsonValue state = JsonValue::object();
  state.set("v", format_version);
  state.set("url", client.api.server());
  state.set("client", base);
  state.set("server", client.server);
  state.set("id", client.id);
  state.set("handle", client.handle);
  state.set("device", JsonValue::bytes(client.device.view()));
  state.set("token", client.api.token().value_or(""));
  json::Array peers;
  for (const auto& [peer_id, peer] : client.peers) {
    JsonValue p = JsonValue::object();
    p.set("id", peer_id);
    p.set("handle", peer.handle);
    p.set("state", std::string(peer_state_name(peer.state)));
    if (peer.request) p.set("request", JsonValue::bytes(*peer.request));
    peers.push_back(std::move(p));
  }
  state.set("peers", std::move(peers));
  JsonValue verified = JsonValue::object();
  for (const auto& [key, record] : client.verified) verified.set(key, write_devices_record(record));
  if (!client.verified.empty()) state.set("verified", std::move(verified));
  JsonValue rounds = JsonValue::object();
  for (const auto& [key, round] : client.rounds) rounds.set(key, verify::write_rounds(round));
  if (!client.rounds.empty()) state.set("rounds", std::move(rounds));
  state.set("account", json::parse(backup::account_data_json(client.account)));
  state.set("account_version", client.account_version);
  JsonValue presence = JsonValue::object();
  presence.set("state", client.presence.state);
  presence.set("status", client.presence.status);
  state.set("presence", std::move(presence));
  state.set("call_direct", client.call_direct);
  state.set("backup", write_backup(client.backup));
  if (client.account_key) state.set("account_key", JsonValue::bytes(client.account_key->view()));
  if (client.link_secret) state.set("link_secret", JsonValue::bytes(*client.link_secret));
  if (client.link_bundle) state.set("link_bundle", JsonValue::bytes(*client.link_bundle));
  if (client.pending_rotation)
    state.set("pending_rotation", JsonValue::bytes(*client.pending_rotation));
  if (client.pending_move) state.set("pending_move", write_entry_record(*client.pending_move));
  if (const auto offset = platform::clock_offset(); offset != 0) state.set("clock_offset", offset);
  if (client.needs_key_packages) state.set("needs_key_packages", true);
  if (client.pending_recovery_wrap) state.set("pending_wrap", *client.pending_recovery_wrap);
  if (client.fell_behind_since != 0) state.set("fell_behind_since", client.fell_behind_since);
  if (client.rejoined_at != 0) state.set("rejoined_at", client.rejoined_at);

  // Every document is built before the first file is written, so a defect in one of them
  // leaves the folder as it was.
  const fs::path& folder = client.folder;
  std::optional<crypto::Secret> key = platform::profile_key_for(folder / "state.json");
  SavedParts& saved = client.saved;
  if (saved.folder != folder || saved.key != key) {
    saved.chats.current = false;
    saved.log.current = false;
  }
  const bool write_chats = update_members(
      saved.chats, client.chats, [](const std::string& k, const Chat& chat, std::string& out) {
        sync::write_chat_member(k, chat, out);
      });
  const bool write_log = update_members(
      saved.log, client.log,
      [](const std::string& k, const std::vector<std::string>& lines, std::string& out) {
        json::write_string(k, out);
        out += ":[";
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (i > 0) out += ',';
          json::write_string(lines[i], out);
        }
        out += ']';
      });
  const std::string mls_text = mls::dump_state(client.mls.store());
  const std::string chains_text = sync::write_chains(client.chains);
  JsonValue cards = JsonValue::object();
  for (const auto& [id, card] : client.profiles) cards.set(id, card.record);
  const std::string cards_text = json::to_text(cards);
  const std::string state_text = json::to_text(state);

  // A chat or log list that did not change since the last save keeps the text it was written
  // with; the file is made of those texts without being joined into one string first.
  platform::write_profile_file(folder / "mls.json", mls_text);
  if (write_chats) {
    platform::write_profile_pieces(folder / "chats.json", pieces_of(saved.chats));
    saved.chats.current = true;
  }
  if (write_log) {
    platform::write_profile_pieces(folder / "log.json", pieces_of(saved.log));
    saved.log.current = true;
  }
  platform::write_profile_file(folder / "chains.json", chains_text);
  platform::write_profile_file(folder / "profiles.json", cards_text);
  platform::write_profile_file(folder / "state.json", state_text);
  saved.folder = folder;
  saved.key = std::move(key);
}

}  // namespace corvane::client::store
