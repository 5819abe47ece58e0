// The saver: the client's state into "state.json" and the files beside it, writing only what
// changed since the last save of this client (see saved.h and layout.h).
//
// Order on disk, so that a save stopped at any point leaves a folder that loads, either as it
// was or as it is now:
//   1. new part files, each under a number no file that counts has, written as they are made;
//   2. the MLS store, the chains and the profile cards, each whose text changed written whole
//      as a new file under such a number too, then the parts folder synced: until
//      "state.json" names them these files are nothing;
//   3. "state.json", replaced whole: the one moment the new state counts, with its history,
//      its chats and the group secrets they belong to together;
//   4. the files the new state no longer names are removed, and, at the first save of a
//      client, every part file no state names and the whole files of the older layouts.

#include <array>
#include <set>
#include <system_error>

#include "core/client/store/layout.h"
#include "core/client/store/outbox.h"
#include "core/client/store/store.h"
#include "core/client/sync/chats_file.h"
#include "core/platform/clock.h"
#include "core/platform/files.h"

namespace corvane::client::store {

namespace fs = std::filesystem;
using json::JsonValue;

namespace {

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

// "state.json" without its "parts", which the plan of the part files gives.
JsonValue state_of(Client& client) {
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
  if (!client.outbox.empty()) state.set("outbox", write_outbox(client.outbox));
  return state;
}

// What one save writes and removes in the parts folder. A part file is written as soon as it
// is made, so a save holds one segment's text at a time however much it writes; until
// "state.json" names them, the new files are nothing.
//
// The few files of an ordinary save are each synced as they are written; past that (a save
// that writes a whole history) the rest are synced together, with one sync of the file system
// before "state.json": a sync per file of thousands costs more than writing them.
struct Plan {
  static constexpr std::size_t synced_one_by_one = 8;

  fs::path parts;
  std::uint64_t next = 1;
  std::size_t written = 0;
  std::vector<std::string> garbage;  // names the new state drops

  std::uint64_t add(PartKind kind, const std::string& key, const std::string& text) {
    const std::uint64_t n = next++;
    write(part_name(kind, key, n), text);
    return n;
  }
  std::uint64_t add(WholeFile which, const std::string& text) {
    const std::uint64_t n = next++;
    write(whole_file_name(which, n), text);
    return n;
  }
  void write(const std::string& name, std::string_view text) {
    if (written == 0) create_private_folder(parts);
    platform::write_new_profile_pieces(parts / name, std::span(&text, 1),
                                       written < synced_one_by_one);
    ++written;
  }
  // Brings every part file of this save and their names to stable storage.
  void sync() const {
    if (written > synced_one_by_one) platform::sync_profile_file_system(parts);
    if (written > 0) platform::sync_profile_folder(parts);
  }
  void drop(PartKind kind, const std::string& key, std::uint64_t n) {
    if (n != 0) garbage.push_back(part_name(kind, key, n));
  }
  void drop_all(const std::string& key, const SavedKey& old) {
    for (std::string& name : files_of_key(key, old)) garbage.push_back(std::move(name));
  }
  void drop(WholeFile which, std::uint64_t n) {
    if (n != 0) garbage.push_back(whole_file_name(which, n));
  }
};

void write_line(const std::string& line, std::string& out) { json::write_string(line, out); }

// Plans one list of a key. `old` is what the folder holds of it (none: nothing that counts).
// Sealed segments before the first item that may have moved stay, those holding a touched
// item are written again, and the items after them are sealed into new segments as long as
// they fill one; `tail` gets the texts of the rest, which go into the head.
template <class T, class Write>
void plan_list(const MarkedList<T>& list, const std::vector<SavedSegment>* old, const Write& write,
               PartKind kind, const std::string& key, Plan& plan,
               std::vector<SavedSegment>& segments, std::vector<std::string>& tail) {
  std::size_t kept = 0;  // items in the segments that stay
  if (old) {
    const std::size_t unmoved = std::min(list.from(), list.size());
    std::size_t i = 0;
    for (; i < old->size() && kept + (*old)[i].count <= unmoved; ++i) {
      segments.push_back((*old)[i]);
      kept += (*old)[i].count;
    }
    for (; i < old->size(); ++i) plan.drop(kind, key, (*old)[i].file);

    const std::set<std::size_t>& touched = list.touched();
    std::size_t segment = 0, first = 0;
    for (auto it = touched.begin(); it != touched.end() && *it < kept;) {
      while (first + segments[segment].count <= *it) first += segments[segment++].count;
      const std::size_t end = first + segments[segment].count;
      std::vector<std::string> texts(segments[segment].count);
      for (std::size_t j = first; j < end; ++j) write(list[j], texts[j - first]);
      plan.drop(kind, key, segments[segment].file);
      segments[segment].file = plan.add(kind, key, write_segment(texts));
      it = touched.lower_bound(end);
    }
  }

  std::size_t bytes = 0, start = kept;
  for (std::size_t i = kept; i < list.size(); ++i) {
    tail.emplace_back();
    write(list[i], tail.back());
    bytes += tail.back().size() + 1;
    if (bytes >= segment_bytes) {
      segments.push_back({plan.add(kind, key, write_segment(tail)), i + 1 - start});
      start = i + 1;
      bytes = 0;
      tail.clear();
    }
  }
}

std::vector<std::uint64_t> files_of(const std::vector<SavedSegment>& segments) {
  std::vector<std::uint64_t> out;
  out.reserve(segments.size());
  for (const SavedSegment& s : segments) out.push_back(s.file);
  return out;
}

// Plans the part files of one key that may have changed: none when the key has neither a chat
// nor a log list any more.
std::optional<SavedKey> plan_key(const Client& client, const std::string& key, const SavedKey* old,
                                 Plan& plan) {
  const auto chat_it = client.chats.find(key);
  const auto lines_it = client.log.find(key);
  const Chat* chat = chat_it == client.chats.end() ? nullptr : &chat_it->second;
  const LogLines* lines = lines_it == client.log.end() ? nullptr : &lines_it->second;
  if (!chat && !lines) {
    if (old) plan.drop_all(key, *old);
    return std::nullopt;
  }

  SavedKey next;
  std::vector<std::string> message_texts, line_texts;
  if (chat) {
    plan_list(chat->messages, old ? &old->messages : nullptr, sync::write_message_record,
              PartKind::messages, key, plan, next.messages, message_texts);
  } else if (old) {
    for (const SavedSegment& s : old->messages) plan.drop(PartKind::messages, key, s.file);
  }
  if (lines) {
    plan_list(*lines, old ? &old->lines : nullptr, write_line, PartKind::lines, key, plan,
              next.lines, line_texts);
  } else if (old) {
    for (const SavedSegment& s : old->lines) plan.drop(PartKind::lines, key, s.file);
  }

  // The picture, up to a few hundred kilobytes, is written only when it changed.
  if (chat && chat->picture) {
    next.picture_digest = picture_digest(*chat->picture);
    if (old && old->picture != 0 && old->picture_digest == next.picture_digest) {
      next.picture = old->picture;
    } else {
      if (old) plan.drop(PartKind::picture, key, old->picture);
      next.picture = plan.add(PartKind::picture, key, write_picture(*chat->picture));
    }
  } else if (old) {
    plan.drop(PartKind::picture, key, old->picture);
  }

  const std::vector<std::uint64_t> message_files = files_of(next.messages);
  const std::vector<std::uint64_t> line_files = files_of(next.lines);
  HeadParts head;
  head.chat = chat;
  head.messages = message_texts;
  if (lines) head.lines = std::span<const std::string>(line_texts);
  head.message_segments = message_files;
  head.line_segments = line_files;
  head.picture = next.picture;
  if (old) plan.drop(PartKind::head, key, old->head);
  next.head = plan.add(PartKind::head, key, write_head(head));
  return next;
}

// Every chat key a save must look at again.
std::set<std::string> changed_keys(const Client& client, bool everything) {
  std::set<std::string> keys;
  if (everything || client.chats.all_marked() || client.log.all_marked()) {
    for (const auto& [key, chat] : client.chats.view()) keys.insert(key);
    for (const auto& [key, lines] : client.log.view()) keys.insert(key);
    for (const auto& [key, saved] : client.saved.keys) keys.insert(key);
    return keys;
  }
  keys.insert(client.chats.marked().begin(), client.chats.marked().end());
  keys.insert(client.log.marked().begin(), client.log.marked().end());
  return keys;
}

// Removes what no "state.json" names: part files and whole files of saves that stopped before
// theirs, and the whole files of the older layouts. Only names of the forms this saver writes
// are touched.
void sweep(const fs::path& folder, const SavedParts& saved) {
  std::set<std::string> named;
  for (std::string& name : named_files(saved)) named.insert(std::move(name));
  std::vector<fs::path> stray;
  std::error_code ec;
  for (fs::directory_iterator it(folder / parts_folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_part_name(name) && !named.contains(name)) stray.push_back(it->path());
  }
  for (const fs::path& file : stray) platform::remove_profile_file(file);
  for (const char* legacy : {"chats.json", "log.json"})
    platform::remove_profile_file(folder / legacy);
  for (WholeFile which : whole_files)
    platform::remove_profile_file(folder / older_whole_file(which));
}

bool differs(const std::optional<crypto::Digest32>& saved, const crypto::Digest32& now) {
  return !saved || *saved != now;
}

}  // namespace

void save_profile(Client& client) {
  // The folder is made only by what makes an account (registration, linking, recovery,
  // import). A save that finds it gone is for an account removed meanwhile: writing would
  // bring back, outside its key, what the user deleted.
  std::error_code ec;
  if (!fs::is_directory(client.folder, ec))
    throw Error::composed(fill("the profile folder {} is gone", {client.folder.string()}));

  // Every whole file is built before the first of them is written, so a defect in one leaves
  // the folder as it was; the part files written before it are named by nothing.
  JsonValue state = state_of(client);
  JsonValue cards = JsonValue::object();
  for (const auto& [id, card] : client.profiles) cards.set(id, card.record);
  const std::array<std::string, whole_files.size()> whole_texts = {
      mls::dump_state(client.mls.store()), sync::write_chains(client.chains), json::to_text(cards)};
  const fs::path& folder = client.folder;
  std::optional<crypto::Secret> key = platform::profile_key_for(folder / "state.json");
  SavedParts& saved = client.saved;
  const bool same = saved.current && saved.folder == folder && saved.key == key;

  Plan plan;
  plan.parts = folder / parts_folder;
  plan.next = saved.next_file;
  std::map<std::string, std::optional<SavedKey>> planned;
  std::array<SavedWhole, whole_files.size()> whole;
  const auto failed = [&] {
    // A number handed out is never handed out again by this client, even when this save
    // fails: a file by that name may be named by a "state.json" that was renamed in before the
    // failure. And the files this save wrote may be left behind, named by no state.
    saved.next_file = plan.next;
    if (plan.written > 0) saved.sweep = true;
  };
  try {
    for (const std::string& k : changed_keys(client, !same)) {
      const auto it = same ? saved.keys.find(k) : saved.keys.end();
      planned[k] = plan_key(client, k, it == saved.keys.end() ? nullptr : &it->second, plan);
    }
    // A store whose text is the one the folder holds keeps its file; any other is written
    // under a new number, and its old file goes with the old state.
    for (WholeFile which : whole_files) {
      const std::size_t i = static_cast<std::size_t>(which);
      const SavedWhole& old = saved.of(which);
      whole[i].digest = crypto::sha256(whole_texts[i]);
      if (same && old.file != 0 && old.digest == whole[i].digest) {
        whole[i].file = old.file;
        continue;
      }
      if (same) plan.drop(which, old.file);
      whole[i].file = plan.add(which, whole_texts[i]);
    }
  } catch (...) {
    failed();
    throw;
  }
  saved.next_file = plan.next;

  // The canonical writer sorts the members: the order they are set in doesn't matter.
  JsonValue heads = JsonValue::object();
  if (same)
    for (const auto& [k, kept] : saved.keys)
      if (!planned.contains(k)) heads.set(k, kept.head);
  for (const auto& [k, next] : planned)
    if (next) heads.set(k, next->head);
  JsonValue parts = JsonValue::object();
  parts.set("heads", std::move(heads));
  for (WholeFile which : whole_files)
    parts.set(std::string(whole_member(which)), whole[static_cast<std::size_t>(which)].file);
  parts.set("next", plan.next);
  state.set("parts", std::move(parts));

  const std::string state_text = json::to_text(state);
  const crypto::Digest32 state_digest = crypto::sha256(state_text);
  try {
    plan.sync();
    if (!same || differs(saved.state, state_digest)) {
      saved.state.reset();  // until the write is through, what the file holds isn't known
      platform::write_profile_file(folder / "state.json", state_text);
      saved.state = state_digest;
    }
  } catch (...) {
    failed();
    throw;
  }

  // The new state counts: memory follows it, and the marks of what was written are cleared.
  if (!same) {
    // Whatever lies in the folder from before (another layout, another key) is named no more.
    saved.keys.clear();
    saved.sweep = true;
  }
  for (auto& [k, next] : planned) {
    if (next)
      saved.keys[k] = std::move(*next);
    else
      saved.keys.erase(k);
    if (client.chats.contains(k)) client.chats.find(k)->second.messages.clear_marks();
    if (client.log.contains(k)) client.log.find(k)->second.clear_marks();
  }
  client.chats.clear_marks();
  client.log.clear_marks();
  saved.whole = whole;
  saved.current = true;
  saved.folder = folder;
  saved.key = std::move(key);

  for (const std::string& name : plan.garbage) platform::remove_profile_file(plan.parts / name);
  if (saved.sweep) {
    sweep(folder, saved);
    saved.sweep = false;
  }
}

}  // namespace corvane::client::store
