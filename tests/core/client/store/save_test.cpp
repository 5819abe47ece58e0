// A save writes only the parts of the history that changed, and a folder written that way
// always loads with the whole state and holds no file its "state.json" doesn't name.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/client/store/layout.h"
#include "core/client/store/store.h"
#include "core/mls/mls.h"
#include "core/platform/files.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "tests/support/offline_client.h"
#include "tests/support/profile_layout.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::store {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

// The files the process began to write since the last `take`, by name.
std::set<std::string> started;
// Counts a file once its write has begun, even if that write later fails, and ignores the later
// steps. The set keeps bare file names, so a name begun twice between two calls of `take` shows up
// once.
void note_write(const fs::path& file, platform::WriteStep step) {
  if (step == platform::WriteStep::start) started.insert(file.filename().string());
}
// Empties the set as it reads it, so each call covers the time since the one before. Call it once
// per save and keep the result if it is needed twice.
std::set<std::string> take() { return std::exchange(started, {}); }

Message text_message(const std::string& from, std::string body, std::uint64_t ts) {
  Message m;
  // Sixteen random bytes keep messages apart even when their bodies are equal, like the four "hi"
  // of each short chat.
  m.id = json::base64url(crypto::random_bytes(16));
  m.from = from;
  m.body = std::move(body);
  m.ts = ts;
  return m;
}

// A body long enough that a few dozen fill a sealed segment.
std::string long_body(int n) { return std::to_string(n) + std::string(1000, 'b'); }

// The chat keys the tests name, and what a part file of theirs is called in a listing:
// "head p0", "msgs p0", …; a whole store's file by its store, "mls", "chains", "profiles";
// other files by their own names.
struct Names {
  // A chat's label has to be added here before its files are listed, or `label` falls back to the
  // raw file name and the expected lists no longer match.
  std::vector<std::pair<std::string, std::string>> keys;  // key, label
  std::string label(const std::string& file) const {
    // The dash is part of the prefix, so an older layout's "mls.json" doesn't match "mls-" and is
    // listed under its own name.
    for (WholeFile which : whole_files) {
      const std::string prefix = std::string(whole_member(which)) + "-";
      if (file.starts_with(prefix) && file.ends_with(".json") && is_part_name(file))
        return std::string(whole_member(which));
    }
    for (const auto& [key, label] : keys)
      for (auto [kind, word] : {std::pair{PartKind::head, "head"},
                                {PartKind::messages, "msgs"},
                                {PartKind::lines, "lines"},
                                {PartKind::picture, "pic"}}) {
        // Builds the name with number 0, then cuts the six characters of "0.json". What is left
        // ends just before the number, so it matches that chat's file of this kind whatever number
        // it was given.
        std::string prefix = part_name(kind, key, 0);
        prefix.resize(prefix.size() - std::string("0.json").size());
        if (file.starts_with(prefix)) return std::string(word) + " " + label;
      }
    return file;
  }
  // A multiset, because several files can share a label: two segments of the first chat give "msgs
  // p0" twice. An expected list with one "msgs p0" therefore demands that exactly one segment was
  // written.
  std::multiset<std::string> labels(const std::set<std::string>& files) const {
    std::multiset<std::string> out;
    for (const auto& f : files) out.insert(label(f));
    return out;
  }
};

// Holds a saved profile of three chats with the write probe running, so a test can change the
// client, save it, and compare the files begun with those it expects.
class Saves : public ::testing::Test {
 public:
  void SetUp() override {
    // The key has to be in place before the first save, since the same key must read the files
    // back. It is set on the temp folder and serves the profile folders below it.
    platform::set_profile_key(dir.path(), key);
    client.emplace(test::offline_client(folder()));
    for (int i = 0; i < 3; ++i) {
      const std::string peer = test::fresh_identity_id();
      peers.push_back(peer);
      names.keys.emplace_back("d:" + peer, "p" + std::to_string(i));
      client->peers[peer] =
          Peer{"p" + std::to_string(i) + ".hs1.test", std::nullopt, PeerState::contact};
      Chat& chat = direct_chat(*client, peer);
      // The first chat is long enough for sealed segments; the others are short.
      const int count = i == 0 ? 80 : 4;
      for (int n = 0; n < count; ++n)
        chat.messages.push_back(text_message(peer, i == 0 ? long_body(n) : "hi", 100 + n));
      client->log["d:" + peer] = {"line of " + peer};
    }
    // Installed only now, right before the save, so that nothing written while the client was
    // built is counted.
    platform::set_write_probe(note_write);
    save_profile(*client);
    const auto first = names.labels(take());
    EXPECT_EQ(first.count("head p0") + first.count("head p1") + first.count("head p2"), 3u);
    EXPECT_GE(first.count("msgs p0"), 2u) << "the long chat is sealed into segments";
    for (const char* file : {"mls", "chains", "profiles", "state.json"})
      EXPECT_EQ(first.count(file), 1u) << file;
  }
  void TearDown() override {
    // The probe is a plain function writing to a global set, so it would go on recording the
    // writes of later tests if it stayed installed.
    platform::set_write_probe(nullptr);
    platform::set_profile_key(dir.path(), std::nullopt);
  }
  fs::path folder() const { return dir / "p"; }
  std::string key_of(int i) const { return "d:" + peers[static_cast<std::size_t>(i)]; }

  // What a fresh load of the folder holds must be what the client holds, and the parts folder
  // must hold exactly the files that load read.
  void expect_loads_as_saved(const std::string& what) {
    // Loads into a second client and leaves `client` alone, so the same client can go on through a
    // series of changes and be checked after each.
    Client loaded = load_profile(folder());
    EXPECT_EQ(loaded.chats, client->chats) << what;
    EXPECT_EQ(loaded.log, client->log) << what;
    EXPECT_EQ(loaded.peers, client->peers) << what;
    EXPECT_EQ(mls::dump_state(loaded.mls.store()), mls::dump_state(client->mls.store())) << what;
    EXPECT_EQ(loaded.chains, client->chains) << what;
    EXPECT_EQ(loaded.profiles, client->profiles) << what;
    // The record of which file holds what must agree too. A load has to rebuild what the saving
    // client remembers, or the first save after a load would write too much or leave out a part.
    EXPECT_EQ(loaded.saved.keys, client->saved.keys) << what;
    EXPECT_EQ(loaded.saved.whole, client->saved.whole) << what;
    // Compares both ways: a file left behind fails it, and so does a named file that isn't there.
    EXPECT_EQ(test::part_files_in(folder()), test::named_part_files(loaded))
        << what << ": no file left that isn't named";
  }
  test::TempDir dir;
  crypto::Secret key = crypto::random_secret(32);
  // Optional because it can be made only after `SetUp` has set the key, and because a test may put
  // a loaded client in its place.
  std::optional<Client> client;
  std::vector<std::string> peers;
  Names names;
};

// One step of the table below: a change to the client and the exact labels, with their counts,
// that the save after it must begin to write.
struct Change {
  const char* name;
  std::function<void(Saves&, Client&)> apply;
  std::multiset<std::string> written;
};

// The changes build on each other, all on one client, so their order matters. Setting the same
// picture again needs the earlier one, and a head holds both a chat and its log list: removing the
// chat alone writes a new head, and only removing the list as well leaves nothing but "state.json"
// to write.
TEST_F(Saves, EachSaveWritesWhatItsChangeTouched) {
  const std::vector<Change> changes = {
      {"nothing", [](Saves&, Client&) {}, {}},
      {"a chat read, a log list read",
       [](Saves& t, Client& c) {
         // Reads through a const reference, so nothing here can change the client, and the save
         // after it must write no file, not even "state.json".
         const Client& view = c;
         EXPECT_EQ(view.chats.at(t.key_of(1)).messages.size(), 4u);
         EXPECT_TRUE(view.log.contains(t.key_of(1)));
       },
       {}},
      {"a received message and its log line",
       [](Saves& t, Client& c) {
         // The new message isn't sealed yet, so it goes into the head together with the log line,
         // and none of the chat's segments is written again.
         c.chats[t.key_of(0)].messages.push_back(text_message(t.peers[0], "new", 200));
         c.log[t.key_of(0)].push_back("new line");
       },
       {"head p0", "state.json"}},
      {"a message marked read",
       [](Saves& t, Client& c) { chat_mut(c.chats, t.key_of(1))->seen = 2; },
       {"head p1", "state.json"}},
      {"an edit of an old message",
       [](Saves& t, Client& c) {
         // Message 1 of 80 lies in a sealed segment. That segment gets a new file, so the head
         // that names it is written again, and then "state.json", which names the head. The chat's
         // other segments stay as they are.
         Message* m = find_message_mut(c.chats.at(t.key_of(0)).messages[1].id,
                                       c.chats.at(t.key_of(0)).messages);
         m->body = "edited";
         m->edited = true;
       },
       {"msgs p0", "head p0", "state.json"}},
      {"a reaction and a receipt on two old messages in one segment",
       [](Saves& t, Client& c) {
         // Messages 2 and 3 share a segment, so two changes still cost one "msgs p0".
         auto& messages = c.chats.at(t.key_of(0)).messages;
         messages[2].reactions["👍"].insert(t.peers[0]);
         messages[3].read_by.insert(t.peers[0]);
       },
       {"msgs p0", "head p0", "state.json"}},
      {"a chat renamed",
       [](Saves& t, Client& c) { c.chats.at(t.key_of(1)).name = "Pals"; },
       {"head p1", "state.json"}},
      {"a group picture set",
       [](Saves& t, Client& c) {
         c.chats.at(t.key_of(1)).picture = GroupPicture{"image/png", Bytes(5000, 7)};
       },
       {"pic p1", "head p1", "state.json"}},
      {"the same picture set again",
       [](Saves& t, Client& c) {
         // The bytes equal those already stored, so the picture's file is kept. The assignment
         // still costs a new head.
         c.chats.at(t.key_of(1)).picture = GroupPicture{"image/png", Bytes(5000, 7)};
       },
       {"head p1", "state.json"}},
      {"a contact renamed",
       [](Saves& t, Client& c) { c.peers[t.peers[2]].handle = "renamed.hs1.test"; },
       {"state.json"}},
      {"enough new messages to seal a segment",
       [](Saves& t, Client& c) {
         // Forty bodies of 1001 or 1002 characters, 40,070 in all, are enough to seal one segment
         // but not two, hence the single "msgs p2".
         for (int n = 0; n < 40; ++n)
           c.chats[t.key_of(2)].messages.push_back(text_message(t.peers[2], long_body(n), 300));
       },
       {"msgs p2", "head p2", "state.json"}},
      {"a chat removed, its log list kept",
       [](Saves& t, Client& c) { c.chats.erase(t.key_of(2)); },
       {"head p2", "state.json"}},
      {"its log list removed too",
       [](Saves& t, Client& c) { c.log.erase(t.key_of(2)); },
       {"state.json"}},
      {"every chat edited in a loop",
       [](Saves&, Client& c) {
         // The third chat is gone by now, so the loop meets two. The first message of the long
         // chat is in a segment, which is written along with its head; the short chat has no
         // segment, so its head is enough.
         for (auto& [k, chat] : c.chats) chat.messages.front().edited = true;
       },
       {"msgs p0", "head p0", "head p1", "state.json"}},
      {"a new chat",
       [](Saves& t, Client& c) {
         const std::string peer = test::fresh_identity_id();
         // Named before the save, so that the new head is listed as "head p3".
         t.names.keys.emplace_back("d:" + peer, "p3");
         direct_chat(c, peer);
       },
       {"head p3", "state.json"}},
      {"the MLS store changed (a key package made)",
       [](Saves&, Client& c) { mls::new_key_package(c.mls, false); },
       {"mls", "state.json"}},
      {"a contact's chain and card stored",
       [](Saves& t, Client& c) {
         const crypto::Secret signer = crypto::ed25519::generate();
         JsonValue body = JsonValue::object();
         body.set("seq", 1);
         c.chains[t.peers[1]] = {signed_::sign("chain", body, signer)};
         JsonValue card = JsonValue::object();
         card.set("id", t.peers[1]);
         card.set("v", 1);
         c.profiles[t.peers[1]] = profiles::parse_card(signed_::sign("profile", card, signer));
       },
       {"chains", "profiles", "state.json"}},
      {"a card changed and a message received in a group",
       [](Saves& t, Client& c) {
         // Touches three places in one save: a chat, the cards and the MLS store. The chains don't
         // change, so their file must be missing from the list.
         JsonValue card = JsonValue::object();
         card.set("id", t.peers[1]);
         card.set("v", 2);
         card.set("name", "Changed");
         c.profiles[t.peers[1]] =
             profiles::parse_card(signed_::sign("profile", card, crypto::ed25519::generate()));
         c.chats[t.key_of(1)].messages.push_back(text_message(t.peers[1], "new", 500));
         mls::new_key_package(c.mls, false);
       },
       {"head p1", "mls", "profiles", "state.json"}},
  };
  for (const Change& change : changes) {
    change.apply(*this, *client);
    save_profile(*client);
    EXPECT_EQ(names.labels(take()), change.written) << change.name;
    expect_loads_as_saved(change.name);
    // Drops anything begun during the check, so the next change answers only for its own save.
    take();
  }
}

TEST_F(Saves, AFreshLoadWritesOnlyWhatChangesAfterIt) {
  Client loaded = load_profile(folder());
  loaded.chats[key_of(0)].messages.push_back(text_message(peers[0], "after load", 300));
  save_profile(loaded);
  EXPECT_EQ(names.labels(take()), (std::multiset<std::string>{"head p0", "state.json"}))
      << "the load knows which files hold what";
  client->chats[key_of(0)].messages.push_back(loaded.chats[key_of(0)].messages.back());
  // The check compares the folder with `client`, so the client that made the last save has to take
  // its place.
  client.emplace(std::move(loaded));
  expect_loads_as_saved("after the first save after a load");
}

TEST_F(Saves, AFileThatFailedToBeWrittenIsWrittenByTheNextSave) {
  client->chats[key_of(0)].messages.push_back(text_message(peers[0], "kept", 400));
  // A folder where the next part file belongs makes its write fail.
  const fs::path blocker =
      folder() / parts_folder / part_name(PartKind::head, key_of(0), client->saved.next_file);
  fs::create_directories(blocker / "x");
  EXPECT_THROW(save_profile(*client), Error);
  fs::remove_all(blocker);
  // Forgets what the failed save began, so the list below holds the retry alone.
  take();
  // No change is made in between, so this passes only if the failed save left the chat marked as
  // still to be written.
  save_profile(*client);
  EXPECT_EQ(names.labels(take()), (std::multiset<std::string>{"head p0", "state.json"}))
      << "nothing changed since, but the folder is behind";
  expect_loads_as_saved("after the retried write");
}

TEST_F(Saves, ANewKeyOrFolderGetsEveryFileAndTheOldOnesGo) {
  // Empties the list through `take`, so it can be asked once per save. The segments have only a
  // lower bound, as their number depends on the segment size.
  const auto everything = [&] {
    std::multiset<std::string> out = names.labels(take());
    return out.count("head p0") == 1 && out.count("head p1") == 1 && out.count("head p2") == 1 &&
           out.count("msgs p0") >= 2 && out.count("state.json") == 1 && out.count("mls") == 1 &&
           out.count("chains") == 1 && out.count("profiles") == 1;
  };
  // Files left under the old key would not read under the new one.
  const crypto::Secret other = crypto::random_secret(32);
  platform::set_profile_key(dir.path(), other);
  save_profile(*client);
  EXPECT_TRUE(everything()) << "the key changed";
  expect_loads_as_saved("under the new key");

  client->folder = dir / "moved";
  // The folder must exist first, since a save into a missing one fails instead of creating it.
  create_private_folder(client->folder);
  save_profile(*client);
  EXPECT_TRUE(everything()) << "the folder changed";
  Client moved = load_profile(dir / "moved");
  EXPECT_EQ(moved.chats, client->chats);
  EXPECT_EQ(moved.log, client->log);
}

// A profile of format 3 keeps every chat in "chats.json" and every log list in "log.json", and
// one of format 3 or 4 its whole stores in "mls.json", "chains.json" and "profiles.json". It
// loads as it is; its first save carries it over and removes those files once its
// "state.json" is in place.
TEST_F(Saves, OlderLayoutsAreCarriedOverByTheFirstSave) {
  // The chains and cards are still empty after `SetUp`. Giving all three whole stores some content
  // means a carry-over that lost one would show in the comparisons below.
  mls::GroupExtension extension;
  extension.kind = "group";
  extension.hub = "hs1.test";
  extension.admins = {client->id};
  mls::create_group(client->mls, crypto::random_bytes(32), extension);
  const crypto::Secret signer = crypto::ed25519::generate();
  JsonValue card = JsonValue::object();
  card.set("id", peers[0]);
  card.set("v", 3);
  client->profiles[peers[0]] = profiles::parse_card(signed_::sign("profile", card, signer));
  client->chains[peers[0]] = {signed_::sign("chain", card, signer)};
  save_profile(*client);
  take();

  struct Case {
    int format;
    void (*rewrite)(const fs::path&);
    // What the first save writes: everything, or the whole stores and "state.json" only,
    // since the parts of format 4 are those of the current one.
    bool everything;
  };
  for (const Case& c : {Case{3, test::rewrite_in_whole_file_layout, true},
                        Case{4, test::rewrite_in_format_4, false}}) {
    SCOPED_TRACE("format " + std::to_string(c.format));
    const fs::path old = dir / ("old" + std::to_string(c.format));
    // Each format starts from its own copy of the same save, so `client` stays the right answer
    // for both.
    fs::copy(folder(), old, fs::copy_options::recursive);
    c.rewrite(old);
    // Looks at the disk on each call, so the same check serves before the load, after it and after
    // the save.
    const auto older_files = [&] {
      std::set<std::string> out;
      for (const char* name :
           {"chats.json", "log.json", "mls.json", "chains.json", "profiles.json"})
        if (fs::exists(old / name)) out.insert(name);
      return out;
    };
    const std::set<std::string> whole = {"mls.json", "chains.json", "profiles.json"};
    std::set<std::string> expected_older = whole;
    if (c.format == 3) expected_older.insert({"chats.json", "log.json"});
    // Makes sure the rewrite really produced the older files; otherwise the later check that they
    // were removed would prove nothing.
    ASSERT_EQ(older_files(), expected_older);

    Client loaded = load_profile(old);
    EXPECT_EQ(loaded.chats, client->chats);
    EXPECT_EQ(loaded.log, client->log);
    EXPECT_EQ(mls::dump_state(loaded.mls.store()), mls::dump_state(client->mls.store()));
    EXPECT_EQ(loaded.chains, client->chains);
    EXPECT_EQ(loaded.profiles, client->profiles);
    EXPECT_EQ(older_files(), expected_older) << "a load writes nothing";
    // The rewrite ran with the probe installed, so its writes are dropped here and only the save's
    // are counted.
    take();

    save_profile(loaded);
    const std::multiset<std::string> written = names.labels(take());
    EXPECT_EQ(written.count("mls") + written.count("chains") + written.count("profiles"), 3u);
    // Format 3 has no part files, so the heads must be written. Format 4 already has them, so the
    // exact list must show no head or segment.
    if (c.everything)
      EXPECT_EQ(written.count("head p0"), 1u);
    else
      EXPECT_EQ(written, (std::multiset<std::string>{"mls", "chains", "profiles", "state.json"}))
          << "the parts stay as they are";
    EXPECT_EQ(older_files(), std::set<std::string>{}) << "the older files are removed";
    const json::JsonValue now = json::parse(*platform::read_profile_file(old / "state.json"));
    EXPECT_EQ(json::get_uint(now, "v"), 5u);
    EXPECT_EQ(test::part_files_in(old), test::named_part_files(loaded))
        << "the parts folder holds what the new state names";

    // The older files are gone by now, so this load can only come from the new layout.
    Client again = load_profile(old);
    EXPECT_EQ(again.chats, client->chats);
    EXPECT_EQ(again.log, client->log);
    EXPECT_EQ(mls::dump_state(again.mls.store()), mls::dump_state(client->mls.store()));
    EXPECT_EQ(again.chains, client->chains);
    EXPECT_EQ(again.profiles, client->profiles);
    EXPECT_EQ(again.saved.whole, loaded.saved.whole);
  }
}

}  // namespace
}  // namespace corvane::client::store
