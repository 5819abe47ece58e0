#include "core/client/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "core/client/profiles/presence.h"
#include "core/client/store/encrypt.h"
#include "core/client/store/layout.h"
#include "core/client/store/outbox.h"
#include "core/client/sync/chats_file.h"
#include "core/platform/clock.h"
#include "core/platform/files.h"
#include "crypto/ed25519.h"

namespace corvane::client::store {

namespace fs = std::filesystem;
using json::JsonValue;

namespace {

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A companion file's text, as profiles up to format 4 keep them beside "state.json": none when
// it is missing. One that exists but can't be read, or isn't JSON at all, is an error: taking
// it for empty would let the next save overwrite whatever it still holds.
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

// A part file that "state.json" or a head names. Unlike a companion file, one that is
// missing is an error too: it held part of a chat.
std::string read_part(const fs::path& file) {
  try {
    std::optional<Bytes> contents = platform::read_profile_file(file);
    if (!contents) throw Error::literal("it is missing");
    return as_string(*contents);
  } catch (const Error& e) {
    throw e.context(fill("can't read {}", {file.string()}), true);
  }
}

template <class F>
auto read_part_as(const fs::path& file, const F& read) {
  const std::string text = read_part(file);
  try {
    return read(text);
  } catch (const Error& e) {
    throw e.context(fill("can't read {}", {file.string()}), true);
  }
}

// The text of a whole store's file, as "state.json" names it under `parts` since format 5:
// like a part, it must be there, and it must be JSON. `n` is its file number.
std::string read_whole_file(const fs::path& folder, const JsonValue& parts, WholeFile which,
                            std::uint64_t& n) {
  const fs::path state_file = folder / "state.json";
  const JsonValue* value = member(parts, whole_member(which));
  if (!value)
    throw Error::composed(fill("state.json names no {} file", {std::string(whole_member(which))}))
        .context(fill("can't read {}", {state_file.string()}), true);
  const std::optional<std::uint64_t> file = as_file_number(*value);
  if (!file)
    throw Error::literal("state.json names a file number it can't have")
        .context(fill("can't read {}", {state_file.string()}), true);
  n = *file;
  return read_part_as(folder / parts_folder / whole_file_name(which, n), [](std::string_view text) {
    json::parse(text);
    return std::string(text);
  });
}

// One list of a key: its sealed segments read in order, then the unsealed items of its head.
// `saved` learns how many items each segment held.
template <class T, class Read>
std::vector<T> read_list(const fs::path& folder, PartKind kind, const std::string& key,
                         const std::vector<std::uint64_t>& segments, const Read& read,
                         std::vector<T>&& unsealed, std::vector<SavedSegment>& saved) {
  std::vector<T> items;
  for (std::uint64_t n : segments) {
    std::vector<T> segment = read_part_as(folder / part_name(kind, key, n), read);
    saved.push_back({n, segment.size()});
    items.insert(items.end(), std::make_move_iterator(segment.begin()),
                 std::make_move_iterator(segment.end()));
  }
  items.insert(items.end(), std::make_move_iterator(unsealed.begin()),
               std::make_move_iterator(unsealed.end()));
  return items;
}

// The chats and log lists of the split layout, from the heads that "parts" names and the
// segments and pictures those name; `client.saved` learns which files hold what.
void load_parts(Client& client, const JsonValue& parts) {
  const fs::path folder = client.folder / parts_folder;
  const fs::path state_file = client.folder / "state.json";
  const JsonValue* heads = member(parts, "heads");
  if (!heads || !heads->as_object())
    throw Error::literal("state.json names no chats")
        .context(fill("can't read {}", {state_file.string()}), true);
  std::uint64_t next = uint_or(parts, "next", 1);
  const auto note = [&](std::uint64_t n) { next = std::max(next, n + 1); };

  for (const auto& [key, value] : *heads->as_object()) {
    SavedKey saved;
    const std::optional<std::uint64_t> head_file = as_file_number(value);
    if (!head_file)
      throw Error::literal("state.json names a file number it can't have")
          .context(fill("can't read {}", {state_file.string()}), true);
    saved.head = *head_file;
    ReadHead head = read_part_as(folder / part_name(PartKind::head, key, saved.head), read_head);
    if (head.chat) {
      Chat chat = std::move(*head.chat);
      chat.messages =
          read_list(folder, PartKind::messages, key, head.message_segments, read_message_segment,
                    std::move(chat.messages.raw()), saved.messages);
      // As in "chats.json": a missing count means everything was seen.
      chat.seen =
          std::min<std::uint64_t>(chat.messages.size(), head.seen.value_or(chat.messages.size()));
      if (head.picture != 0) {
        chat.picture =
            read_part_as(folder / part_name(PartKind::picture, key, head.picture), read_picture);
        saved.picture = head.picture;
        saved.picture_digest = picture_digest(*chat.picture);
      } else {
        chat.picture.reset();
      }
      Chat& stored = client.chats[key];
      stored = std::move(chat);
      stored.messages.clear_marks();
    }
    if (head.lines) {
      LogLines& stored = client.log[key];
      stored = read_list(folder, PartKind::lines, key, head.line_segments, read_line_segment,
                         std::move(*head.lines), saved.lines);
      stored.clear_marks();
    }
    note(saved.head);
    for (const SavedSegment& s : saved.messages) note(s.file);
    for (const SavedSegment& s : saved.lines) note(s.file);
    note(saved.picture);
    client.saved.keys[key] = std::move(saved);
  }
  client.saved.next_file = next;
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

  // Since format 4 the chats are in parts that "state.json" names.
  const JsonValue* parts = nullptr;
  if (version >= 4) {
    parts = member(state, "parts");
    if (!parts || !parts->as_object())
      throw Error::literal("state.json names no chats")
          .context(fill("can't read {}", {state_file.string()}), true);
  }

  // Read every companion file before anything is built, so one that can't be read stops the
  // load before a conversion could write over it. Since format 5 the whole stores are files
  // that "state.json" names, before it they lay beside it.
  std::array<std::optional<std::string>, whole_files.size()> whole;
  std::array<std::uint64_t, whole_files.size()> whole_numbers{};
  for (WholeFile which : whole_files) {
    const std::size_t i = static_cast<std::size_t>(which);
    whole[i] = version >= 5 ? read_whole_file(folder, *parts, which, whole_numbers[i])
                            : read_companion(folder, older_whole_file(which));
  }
  const auto& mls_text = whole[static_cast<std::size_t>(WholeFile::mls)];
  const auto& chains_text = whole[static_cast<std::size_t>(WholeFile::chains)];
  const auto& profiles_text = whole[static_cast<std::size_t>(WholeFile::profiles)];
  // Up to format 3 the chats and the log were each one whole file; before format 3 the chats
  // were the legacy history.
  std::optional<std::string> chats_text, history_text, log_text;
  if (version < 4) {
    log_text = read_companion(folder, "log.json");
    if (version == 3)
      chats_text = read_companion(folder, "chats.json");
    else
      history_text = read_companion(folder, "history.json");
  }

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
  if (const JsonValue* outbox = member(state, "outbox")) client.outbox = read_outbox(*outbox);

  if (profiles_text) {
    const JsonValue cards = json::parse(*profiles_text);
    if (cards.as_object())
      for (const auto& [key, value] : *cards.as_object())
        if (auto card = profiles::read_stored_card(value)) client.profiles[key] = std::move(*card);
  }

  refill_chain_caches(client);

  if (parts) {
    load_parts(client, *parts);
    // What was just read is what the folder holds: the next save writes only what changes. A
    // profile of format 4 has no numbered whole files yet, so its first save writes them and
    // then removes the older ones beside "state.json".
    client.chats.clear_marks();
    client.log.clear_marks();
    SavedParts& saved = client.saved;
    saved.current = true;
    saved.folder = folder;
    saved.key = platform::profile_key_for(state_file);
    if (version >= 5)
      for (WholeFile which : whole_files) {
        const std::size_t i = static_cast<std::size_t>(which);
        saved.of(which) = {whole_numbers[i], crypto::sha256(*whole[i])};
        saved.next_file = std::max(saved.next_file, whole_numbers[i] + 1);
      }
    saved.state = crypto::sha256(std::span<const std::uint8_t>(*state_bytes));
    return client;
  }
  if (version == 3) {
    // Carried over to the split layout by the first save, which then removes these files.
    if (chats_text) client.chats = sync::read_chats(*chats_text);
    return client;
  }

  client.chats = sync::read_history_file(client.id, legacy_groups, history_text.value_or(""));
  if (version == 0) client.needs_key_packages = true;
  save_profile(client);
  fs::remove(folder / "history.json", ec);
  return client;
}

}  // namespace corvane::client::store
