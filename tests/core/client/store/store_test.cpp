#include "core/client/store/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "core/client/profiles/card.h"
#include "core/client/store/layout.h"
#include "core/mls/mls.h"
#include "core/platform/clock.h"
#include "core/platform/files.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/profile_layout.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_stop.h"

namespace corvane::client::store {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

Bytes read_raw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_raw(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

using test::error_of;

// A folder holding a saved profile with a little of everything, encrypted under its own key.
class SavedProfile : public ::testing::Test {
 public:
  void SetUp() override {
    platform::set_profile_key(dir.path(), key);
    Client client = test::offline_client(folder(), "me.hs1.test");
    id = client.id;
    peer = test::fresh_identity_id();
    client.peers[peer] = Peer{"friend.hs1.test", Bytes(32, 7), PeerState::pending_in};
    Chat& chat = direct_chat(client, peer);
    chat.messages.push_back(note_message("hello", 42));
    chat.seen = 1;
    client.account_key = crypto::Secret(Bytes(16, 9));
    client.log["d:" + peer] = {"line one"};
    client.account.nicknames[peer] = "Pal";
    client.backup.on = true;
    client.backup.pending = {"p"};
    client.presence = Presence{"away", "lunch"};
    client.verified[peer] = VerifiedDevices{{identity::DeviceKey{1}}, 5, false};
    client.fell_behind_since = 1'700'000'300;
    client.rejoined_at = 1'700'000'000;
    save_profile(client);
  }
  void TearDown() override {
    platform::set_profile_key(dir.path(), std::nullopt);
    platform::set_clock_offset(0);
  }
  fs::path folder() const { return dir.path() / "profiles" / "one"; }

  // Rewrites "state.json" (read through the profile's key) with a change applied.
  void edit_state(const std::function<void(JsonValue&)>& change) {
    auto bytes = platform::read_profile_file(folder() / "state.json");
    JsonValue state = json::parse(*bytes);
    change(state);
    platform::write_profile_file(folder() / "state.json", json::to_text(state));
  }

  // The head file of the peer's chat, as "state.json" names it.
  fs::path head_file() {
    const JsonValue state = json::parse(*platform::read_profile_file(folder() / "state.json"));
    const JsonValue* heads = json::get(*json::get(state, "parts"), "heads");
    const std::string key = "d:" + peer;
    const auto n = static_cast<std::uint64_t>(*json::get(*heads, key)->as_int());
    return folder() / parts_folder / part_name(PartKind::head, key, n);
  }
  // The file of a whole store, as "state.json" names it.
  fs::path whole_file(WholeFile which) const { return test::named_whole_file(folder(), which); }

  test::TempDir dir;
  crypto::Secret key = crypto::random_secret(32);
  std::string id, peer;
};

TEST_F(SavedProfile, LoadGivesBackWhatWasSaved) {
  Client loaded = load_profile(folder());
  EXPECT_EQ(loaded.id, id);
  EXPECT_EQ(loaded.handle, "me.hs1.test");
  EXPECT_EQ(loaded.server, "hs1.test");
  ASSERT_EQ(loaded.peers.count(peer), 1u);
  EXPECT_EQ(loaded.peers[peer], (Peer{"friend.hs1.test", Bytes(32, 7), PeerState::pending_in}));
  EXPECT_EQ(loaded.chats.at("d:" + peer).messages.at(0).body, "hello");
  EXPECT_EQ(loaded.chats.at("d:" + peer).seen, 1u);
  ASSERT_TRUE(loaded.account_key);
  EXPECT_EQ(Bytes(loaded.account_key->view().begin(), loaded.account_key->view().end()),
            Bytes(16, 9));
  EXPECT_EQ(loaded.log.at("d:" + peer), std::vector<std::string>{"line one"});
  EXPECT_EQ(loaded.account.nicknames.at(peer), "Pal");
  EXPECT_TRUE(loaded.backup.on);
  EXPECT_EQ(loaded.presence, (Presence{"away", "lunch"}));
  EXPECT_EQ(loaded.verified.at(peer).ts, 5u);
  EXPECT_EQ(loaded.device_sync, (std::set<std::string>{id, peer}));
  EXPECT_FALSE(loaded.needs_key_packages);
  EXPECT_EQ(loaded.fell_behind_since, 1'700'000'300u);
  EXPECT_EQ(loaded.rejoined_at, 1'700'000'000u);
  EXPECT_EQ(loaded.api.token(), std::optional<std::string>(""));
}

TEST_F(SavedProfile, FoldersArePrivate) {
  for (const fs::path& p : {folder(), folder().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST(ProfileFolder, ASaveIntoAMissingFolderFailsAndCreatesNothing) {
  // A client whose folder went before its first save, and one whose folder went after it saved
  // (an account removed while a task of it was still running): neither save may bring the
  // folder, or a plain "state.json", back.
  struct Case {
    const char* name;
    bool saved_before;
  };
  for (const Case& c :
       {Case{"deleted before its first save", false}, Case{"deleted after a save", true}}) {
    test::TempDir dir;
    const fs::path parent = dir.path() / "accounts";
    const fs::path folder = parent / "a";
    Client client = test::offline_client(folder);
    if (c.saved_before) save_profile(client);
    fs::remove_all(parent);

    EXPECT_FALSE(error_of([&] { save_profile(client); }).empty()) << c.name;
    EXPECT_FALSE(fs::exists(parent)) << c.name;
  }
}

TEST_F(SavedProfile, ClockOffsetIsStoredOnlyWhenSet) {
  auto has_offset = [&] {
    auto state = json::parse(*platform::read_profile_file(folder() / "state.json"));
    return json::get(state, "clock_offset") != nullptr;
  };
  EXPECT_FALSE(has_offset());
  Client client = load_profile(folder());
  platform::set_clock_offset(120);
  save_profile(client);
  EXPECT_TRUE(has_offset());
  platform::set_clock_offset(0);
  load_profile(folder());
  EXPECT_EQ(platform::clock_offset(), 120);

  // An offset no server could have set is not taken from the file.
  for (const std::int64_t far : {platform::max_server_offset + 1, -platform::max_server_offset - 1,
                                 std::int64_t{9'000'000'000'000}}) {
    platform::set_clock_offset(far);
    save_profile(client);
    platform::set_clock_offset(0);
    load_profile(folder());
    EXPECT_EQ(platform::clock_offset(), 0) << far;
  }
}

// Each damaged folder either loads (and the check holds) or fails with a message that names
// the problem, and leaves every file as it was.
TEST_F(SavedProfile, DamagedFolders) {
  const crypto::Secret other_key = crypto::random_secret(32);
  struct Case {
    std::string name;
    std::function<void(SavedProfile&)> damage;
    std::string error;  // empty: loads
    std::function<void(const Client&)> check;
  };
  auto encrypt_under_other_key = [&](const fs::path& file) {
    auto plain = platform::read_profile_file(file);
    const fs::path scratch = dir.path() / "scratch";
    fs::create_directories(scratch);
    platform::set_profile_key(scratch, other_key);
    platform::write_profile_file(scratch / file.filename(), *plain);
    fs::rename(scratch / file.filename(), file);
  };
  // Every case starts from the same save, so its files have the same names.
  const std::string mls_file = whole_file(WholeFile::mls).string();
  const std::string chains_file = whole_file(WholeFile::chains).string();
  const std::string profiles_file = whole_file(WholeFile::profiles).string();
  const std::vector<Case> cases = {
      {"a missing head fails the load, naming it",
       [](SavedProfile& p) { fs::remove(p.head_file()); }, "it is missing", nullptr},
      {"a missing MLS file fails the load, naming it",
       [](SavedProfile& p) { fs::remove(p.whole_file(WholeFile::mls)); },
       mls_file + ": it is missing", nullptr},
      {"a missing chains file fails the load, naming it",
       [](SavedProfile& p) { fs::remove(p.whole_file(WholeFile::chains)); },
       chains_file + ": it is missing", nullptr},
      {"an MLS file under another key",
       [&](SavedProfile& p) { encrypt_under_other_key(p.whole_file(WholeFile::mls)); },
       mls_file + ": a profile file doesn't decrypt", nullptr},
      {"an MLS file copied under the chains file's name",
       [&](SavedProfile& p) {
         fs::copy_file(p.whole_file(WholeFile::mls), p.whole_file(WholeFile::chains),
                       fs::copy_options::overwrite_existing);
       },
       chains_file + ": a profile file doesn't decrypt", nullptr},
      {"a profiles file that isn't JSON",
       [](SavedProfile& p) {
         platform::write_profile_file(p.whole_file(WholeFile::profiles), "{nope");
       },
       profiles_file + ": json", nullptr},
      {"a state.json that names no MLS file",
       [](SavedProfile& p) {
         p.edit_state([](JsonValue& s) {
           std::erase_if(*json::get(s, "parts")->as_object(),
                         [](const auto& m) { return m.first == "mls"; });
         });
       },
       "state.json names no mls file", nullptr},
      {"a state.json naming an MLS file by a number it can't have",
       [](SavedProfile& p) {
         p.edit_state([](JsonValue& s) { json::get(s, "parts")->set("mls", "../mls"); });
       },
       "state.json names a file number it can't have", nullptr},
      {"format 4: missing companions all read as empty",
       [](SavedProfile& p) {
         test::rewrite_in_format_4(p.folder());
         for (auto n : {"mls.json", "chains.json", "profiles.json"}) fs::remove(p.folder() / n);
       },
       "",
       [](const Client& c) {
         EXPECT_TRUE(c.chains.empty());
         EXPECT_EQ(c.chats.size(), 1u) << "the chats are in their parts";
       }},
      {"a truncated head", [](SavedProfile& p) { fs::resize_file(p.head_file(), 10); },
       "a profile file is truncated", nullptr},
      {"a head under another key", [&](SavedProfile& p) { encrypt_under_other_key(p.head_file()); },
       "a profile file doesn't decrypt with this profile's key", nullptr},
      {"a head copied under another chat's name",
       [](SavedProfile& p) {
         const fs::path head = p.head_file();
         const std::string other = "d:" + test::fresh_identity_id();
         fs::copy_file(head, head.parent_path() / part_name(PartKind::head, other, 1));
         p.edit_state([&](JsonValue& s) {
           JsonValue heads = JsonValue::object();
           heads.set(other, 1);
           json::get(s, "parts")->set("heads", std::move(heads));
         });
       },
       "doesn't decrypt", nullptr},
      {"a head that isn't an object",
       [](SavedProfile& p) { platform::write_profile_file(p.head_file(), "[1]"); },
       "a chat's head isn't an object", nullptr},
      {"a head naming a segment number it can't have",
       [](SavedProfile& p) {
         platform::write_profile_file(p.head_file(), R"({"chat":{},"msegs":[-3]})");
       },
       "a part names a file number it can't have", nullptr},
      {"a state.json without its parts",
       [](SavedProfile& p) {
         p.edit_state([](JsonValue& s) {
           std::erase_if(*s.as_object(), [](const auto& m) { return m.first == "parts"; });
         });
       },
       "state.json names no chats", nullptr},
      {"a state.json naming a head by a number it can't have",
       [](SavedProfile& p) {
         p.edit_state([&](JsonValue& s) {
           JsonValue heads = JsonValue::object();
           heads.set("d:" + p.peer, "../../x");
           json::get(s, "parts")->set("heads", std::move(heads));
         });
       },
       "state.json names a file number it can't have", nullptr},
      {"format 4: mls.json under another key",
       [&](SavedProfile& p) {
         test::rewrite_in_format_4(p.folder());
         encrypt_under_other_key(p.folder() / "mls.json");
       },
       "mls.json: a profile file doesn't decrypt", nullptr},
      {"format 4: chains.json that isn't JSON",
       [](SavedProfile& p) {
         test::rewrite_in_format_4(p.folder());
         platform::write_profile_file(p.folder() / "chains.json", "{nope");
       },
       "chains.json: json", nullptr},
      {"state.json under another key",
       [&](SavedProfile& p) { encrypt_under_other_key(p.folder() / "state.json"); },
       "state.json: a profile file doesn't decrypt", nullptr},
      {"no state.json", [](SavedProfile& p) { fs::remove(p.folder() / "state.json"); },
       "(run register first)", nullptr},
      {"only an old state.cbor",
       [](SavedProfile& p) {
         fs::remove(p.folder() / "state.json");
         write_raw(p.folder() / "state.cbor", "old");
       },
       "this profile is from Corvane on wire version 0, which v1 servers don't speak; set up a new "
       "account",
       nullptr},
      {"a newer format", [](SavedProfile& p) { p.edit_state([](JsonValue& s) { s.set("v", 6); }); },
       "this profile was written by a newer Corvane (format 6); update the app", nullptr},
      {"a short device key",
       [](SavedProfile& p) {
         p.edit_state([](JsonValue& s) { s.set("device", JsonValue::bytes(Bytes(31, 1))); });
       },
       "bad device key", nullptr},
      {"no peers array",
       [](SavedProfile& p) { p.edit_state([](JsonValue& s) { s.set("peers", 3); }); },
       "missing array field \"peers\"", nullptr},
      {"wrong optional members take their defaults",
       [](SavedProfile& p) {
         p.edit_state([](JsonValue& s) {
           s.set("account_key", JsonValue::bytes(Bytes(15)));
           s.set("backup", "on");
           s.set("presence", JsonValue::object());
           s.set("pending_move", JsonValue::object());
           s.set("v", -1);
         });
       },
       "",
       [](const Client& c) {
         EXPECT_FALSE(c.account_key);
         EXPECT_FALSE(c.backup.on);
         EXPECT_EQ(c.presence.state, "online");
         EXPECT_FALSE(c.pending_move);
         EXPECT_TRUE(c.needs_key_packages) << "a version of -1 counts as format 0";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(folder());
    SetUp();
    c.damage(*this);
    std::map<fs::path, Bytes> before;
    for (const auto& entry : fs::recursive_directory_iterator(folder()))
      if (entry.is_regular_file()) before[entry.path()] = read_raw(entry.path());
    if (c.error.empty()) {
      Client loaded = load_profile(folder());
      if (c.check) c.check(loaded);
      continue;
    }
    const std::string message = error_of([&] { load_profile(folder()); });
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    std::map<fs::path, Bytes> after;
    for (const auto& entry : fs::recursive_directory_iterator(folder()))
      if (entry.is_regular_file()) after[entry.path()] = read_raw(entry.path());
    EXPECT_EQ(before, after) << "a failed load must leave the folder alone";
  }
}

TEST_F(SavedProfile, OldFormatsAreConvertedOnce) {
  struct Case {
    std::optional<int> version;
    bool needs_key_packages;
  } cases[] = {{std::nullopt, true}, {0, true}, {1, false}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? std::to_string(*c.version) : "no v");
    edit_state([&](JsonValue& s) {
      JsonValue without_v = JsonValue::object();
      for (auto& [k, v] : *s.as_object())
        if (k != "v" && k != "needs_key_packages") without_v.set(k, v);
      s = without_v;
      if (c.version) s.set("v", *c.version);
      JsonValue peers = JsonValue::array();
      JsonValue p = JsonValue::object();
      p.set("id", peer);
      p.set("handle", "friend.hs1.test");
      p.set("state", "contact");
      p.set("group", JsonValue::bytes(Bytes(32, 3)));
      peers.push(p);
      s.set("peers", peers);
    });
    fs::remove(folder() / "chats.json");
    platform::write_profile_file(folder() / "history.json",
                                 "{\"" + peer + "\":[[true,\"hi\",5],[false,\"joined\",7,true]]}");
    Client loaded = load_profile(folder());
    EXPECT_EQ(loaded.needs_key_packages, c.needs_key_packages);
    const Chat& chat = loaded.chats.at("d:" + peer);
    EXPECT_EQ(chat.group, Bytes(32, 3));
    ASSERT_EQ(chat.messages.size(), 2u);
    EXPECT_EQ(chat.messages[0].from, loaded.id);
    EXPECT_TRUE(chat.messages[1].system);
    EXPECT_FALSE(fs::exists(folder() / "history.json"));
    auto state = json::parse(*platform::read_profile_file(folder() / "state.json"));
    EXPECT_EQ(json::get_uint(state, "v"), 5u);
    EXPECT_FALSE(fs::exists(folder() / "chats.json"));
    EXPECT_EQ(load_profile(folder()).chats, loaded.chats) << "the converted chats are in parts";
  }
}

// ---- Crash safety ---------------------------------------------------------------------------

// What of a client a crash test compares: everything a save writes, each from its own file.
struct Snapshot {
  std::uint64_t account_version = 0;
  ChatMap chats;
  LogMap log;
  std::string mls;  // the MLS store's text: group secrets, epochs, spent generations
  std::map<std::string, identity::Chain> chains;
  std::map<std::string, profiles::ProfileCard> profiles;
};
Snapshot snapshot_of(const Client& c) {
  return {c.account_version, c.chats, c.log, mls::dump_state(c.mls.store()), c.chains, c.profiles};
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// Runs `saves` (each a change followed by a save) on a client loaded from a copy of `base`,
// once to learn every write step in order and the state after each save, then once per step
// in a child killed at that step. After each kill the folder must load as the state of the
// last save whose "state.json" was renamed in (or `base` itself), whole, and the next save
// there must leave only files its "state.json" names.
//
// An MLS step draws fresh secrets, so the child's MLS store differs from that of the first run:
// the child writes the text of its store down (outside the profile, unwatched) before each
// save, and that is what the folder's must be.
void kill_at_every_step(const fs::path& base, const fs::path& scratch,
                        const std::vector<std::function<void(Client&)>>& saves) {
  static std::vector<std::string> events;
  events.clear();
  std::vector<Snapshot> after;
  fs::path seen = scratch;
  seen += ".mls";
  copy_folder(base, scratch);
  {
    std::optional<Client> loaded;
    loaded.emplace(load_profile(scratch));  // as the child below holds it
    Client& c = *loaded;
    after.push_back(snapshot_of(c));
    platform::set_write_probe([](const fs::path& file, platform::WriteStep step) {
      events.push_back(file.filename().string() + " " + std::to_string(static_cast<int>(step)));
    });
    for (const auto& change : saves) {
      change(c);
      save_profile(c);
      after.push_back(snapshot_of(c));
    }
    platform::set_write_probe(nullptr);
  }
  const std::string state_in =
      "state.json " + std::to_string(static_cast<int>(platform::WriteStep::renamed));
  ASSERT_EQ(std::count(events.begin(), events.end(), state_in), static_cast<long>(saves.size()));

  std::size_t counted = 0;  // saves whose state.json is in place before the stop
  for (std::size_t stop = 1; stop <= events.size(); ++stop) {
    if (events[stop - 1] == state_in) ++counted;
    SCOPED_TRACE("stopped at step " + std::to_string(stop) + ": " + events[stop - 1]);
    copy_folder(base, scratch);
    fs::remove_all(seen);
    fs::create_directories(seen);
    std::optional<Client> client;
    const test::StopOutcome run = test::stop_at_write_step(
        static_cast<int>(stop), [&] { client.emplace(load_profile(scratch)); },
        [&] {
          for (std::size_t i = 0; i < saves.size(); ++i) {
            saves[i](*client);
            std::ofstream(seen / std::to_string(i + 1)) << mls::dump_state(client->mls.store());
            save_profile(*client);
          }
        });
    ASSERT_TRUE(run.stopped) << "the saver ended before the chosen step: status " << run.status;
    ASSERT_EQ(run.where, events[stop - 1]) << "the saves write in the same order every time";

    Client loaded = load_profile(scratch);
    Snapshot want = after[counted];
    if (counted > 0) {
      std::ifstream in(seen / std::to_string(counted));
      want.mls.assign(std::istreambuf_iterator<char>(in), {});
      ASSERT_FALSE(want.mls.empty()) << "the child wrote down its MLS store";
    }
    EXPECT_EQ(loaded.account_version, want.account_version) << "state.json";
    EXPECT_EQ(loaded.chats, want.chats) << "the chats of that state.json, whole";
    EXPECT_EQ(loaded.log, want.log) << "the log of that state.json, whole";
    EXPECT_TRUE(mls::dump_state(loaded.mls.store()) == want.mls)
        << "the MLS store of that state.json, not one of a save before or after it";
    EXPECT_EQ(loaded.chains, want.chains) << "the chains of that state.json";
    EXPECT_EQ(loaded.profiles, want.profiles) << "the profile cards of that state.json";

    save_profile(loaded);
    EXPECT_EQ(test::part_files_in(scratch), test::named_part_files(loaded))
        << "what the stopped save left is swept by the next";
    for (const char* older : {"chats.json", "log.json", "mls.json", "chains.json", "profiles.json"})
      EXPECT_FALSE(fs::exists(scratch / older)) << older << " of an older layout is gone";
  }
  fs::remove_all(seen);
}

// The changes of a few saves that reach every kind of part: new messages and log lines, a
// sealed segment, an edit inside one, a picture, a removed chat.
std::vector<std::function<void(Client&)>> history_changes(const std::string& a,
                                                          const std::string& b) {
  const auto add = [](Client& c, const std::string& key, std::string body) {
    Message m = note_message(std::move(body), 5);
    m.id = "m" + std::to_string(c.chats[key].messages.size());
    c.chats[key].messages.push_back(std::move(m));
    c.log[key].push_back("line " + std::to_string(c.log[key].size()));
  };
  return {
      [=](Client& c) {
        ++c.account_version;
        add(c, a, "one more");
      },
      [=](Client& c) {
        ++c.account_version;
        for (int i = 0; i < 3; ++i) add(c, a, std::string(segment_bytes / 2, 'x'));
      },
      [=](Client& c) {
        ++c.account_version;
        c.chats.at(a).messages[0].body = "edited";
        c.chats.at(b).picture = GroupPicture{"image/png", Bytes(300, 1)};
      },
      [=](Client& c) {
        ++c.account_version;
        c.chats.erase(b);
        c.log.erase(b);
        add(c, a, "after the removal");
      },
  };
}

// The profile the crash tests start from, saved in `base`: a chat of one's own with a note
// and a chat "b" of `count` notes of `body` with a log line. Gives the two chat keys.
std::pair<std::string, std::string> save_base(const fs::path& base, int count,
                                              const std::string& body) {
  Client client = test::offline_client(base);
  const std::string a = "d:" + client.id, b = "d:" + test::fresh_identity_id();
  direct_chat(client, client.id).messages.push_back(note_message("0", 0));
  for (int i = 0; i < count; ++i) client.chats[b].messages.push_back(note_message(body, 1));
  client.log[b].push_back("b line");
  save_profile(client);
  return {a, b};
}

TEST(ProfileCrashSafety, KilledSaverLeavesAFolderThatLoadsAsOneSave) {
  test::TempDir dir;
  const fs::path base = dir / "base";
  platform::set_profile_key(dir.path(), crypto::random_secret(32));
  const auto [a, b] = save_base(base, 4, "b");
  kill_at_every_step(base, dir / "work", history_changes(a, b));
  platform::set_profile_key(dir.path(), std::nullopt);
}

// A profile of the older layout, killed anywhere in the save that carries it over, loads either
// as it was (from "chats.json" and "log.json") or in the new layout.
TEST(ProfileCrashSafety, KilledCarryOverLeavesAFolderThatLoads) {
  test::TempDir dir;
  const fs::path base = dir / "base";
  platform::set_profile_key(dir.path(), crypto::random_secret(32));
  // Enough for more segments than a save syncs one by one.
  const auto [a, b] = save_base(base, 160, std::string(2000, 'o'));
  test::rewrite_in_whole_file_layout(base);
  auto changes = history_changes(a, b);
  changes.resize(1);
  kill_at_every_step(base, dir / "work", changes);
  platform::set_profile_key(dir.path(), std::nullopt);
}

// The changes of a few saves of a group chat this device sends in and commits to, as a pass
// that carried them saves them: an application message encrypted in the group (the sender's
// secret tree moves on and the generation it used is spent) and a commit made and merged (the
// epoch moves on), each with its chat message and log line; and a contact's chain entry and
// profile card along with some of them.
std::vector<std::function<void(Client&)>> group_changes(const Bytes& group,
                                                        const std::string& contact,
                                                        const crypto::Secret& signer) {
  const std::string key = "g:" + json::base64url(group);
  const auto send = [=](Client& c, const std::string& body) {
    mls::encrypt_message(c.mls, group, Bytes(body.begin(), body.end()));
    Message m;
    m.id = "m" + std::to_string(c.chats[key].messages.size());
    m.from = c.id;
    m.out = true;
    m.body = body;
    m.ts = 20;
    c.chats[key].messages.push_back(std::move(m));
    c.log[key].push_back("sent " + body);
  };
  const auto commit = [=](Client& c) {
    mls::commit_members(c.mls, group, {}, {}, std::nullopt);
    mls::merge_pending_commit(c.mls, group);
    const std::uint64_t epoch = mls::group_epoch(c.mls, group);
    // What the chat records of the commit; not its hash, which differs in every run.
    Chat& chat = c.chats[key];
    chat.applied.push_back({epoch, Bytes(32, static_cast<std::uint8_t>(epoch))});
    chat.messages.push_back(note_message("epoch " + std::to_string(epoch), 21));
    c.log[key].push_back("commit to epoch " + std::to_string(epoch));
  };
  const auto publish = [=](Client& c, std::uint64_t version) {
    JsonValue body = JsonValue::object();
    body.set("seq", version);
    c.chains[contact].push_back(signed_::sign("chain", body, signer));
    JsonValue card = JsonValue::object();
    card.set("id", contact);
    card.set("v", version);
    card.set("name", "Friend " + std::to_string(version));
    c.profiles[contact] = profiles::parse_card(signed_::sign("profile", card, signer));
  };
  return {
      [=](Client& c) {
        ++c.account_version;
        send(c, "one");
        commit(c);
      },
      [=](Client& c) {
        ++c.account_version;
        send(c, "two");
        commit(c);
        publish(c, 1);
      },
      [=](Client& c) {
        ++c.account_version;
        send(c, "three");
        publish(c, 2);
      },
      [=](Client& c) {
        ++c.account_version;
        commit(c);
        send(c, "four");
      },
  };
}

// The profile the group crash tests start from, saved in `base`: a group chat whose group this
// device made, with no one else in it yet. Gives the group ID.
Bytes save_group_base(const fs::path& base) {
  const Bytes group = crypto::random_bytes(32);
  Client client = test::offline_client(base);
  mls::GroupExtension extension;
  extension.kind = "group";
  extension.hub = "hs1.test";
  extension.admins = {client.id};
  mls::create_group(client.mls, group, extension);
  Chat& chat = client.chats["g:" + json::base64url(group)];
  chat.kind = ChatKind::group;
  chat.group = group;
  chat.name = "Team";
  chat.messages.push_back(note_message("created", 1));
  save_profile(client);
  return group;
}

// Group secrets count together with the history and chat state they belong to: a save killed
// anywhere leaves the MLS store of the same save as the chats, never a commit merged in it
// while the chat stands before that commit, nor the other way round.
TEST(ProfileCrashSafety, KilledSaverKeepsTheGroupSecretsWithTheirHistory) {
  test::TempDir dir;
  const fs::path base = dir / "base";
  platform::set_profile_key(dir.path(), crypto::random_secret(32));
  const Bytes group = save_group_base(base);
  const crypto::Secret signer = crypto::ed25519::generate();
  kill_at_every_step(base, dir / "work", group_changes(group, test::fresh_identity_id(), signer));
  platform::set_profile_key(dir.path(), std::nullopt);
}

// A profile of format 4 keeps its whole stores beside "state.json", replaced in place. Killed
// anywhere in the save that carries it over, it loads either as it was, from those, or in the
// new layout, with the store of the same save as the chats either way.
TEST(ProfileCrashSafety, KilledCarryOverOfFormat4KeepsTheGroupSecretsWithTheirHistory) {
  test::TempDir dir;
  const fs::path base = dir / "base";
  platform::set_profile_key(dir.path(), crypto::random_secret(32));
  const Bytes group = save_group_base(base);
  test::rewrite_in_format_4(base);
  const crypto::Secret signer = crypto::ed25519::generate();
  auto changes = group_changes(group, test::fresh_identity_id(), signer);
  changes.resize(2);
  kill_at_every_step(base, dir / "work", changes);
  platform::set_profile_key(dir.path(), std::nullopt);
}

}  // namespace
}  // namespace corvane::client::store
