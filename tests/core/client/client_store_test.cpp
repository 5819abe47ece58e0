/*
 * Checks that a client profile saved to a folder loads back, and what happens when that folder is
 * damaged, in an older format, or left by a saver killed in mid-write. The SavedProfile fixture
 * registers a key for a temporary folder, fills an offline client and saves it, so its tests begin
 * with encrypted files on disk. They then change those files, through the key with edit_state() or
 * byte for byte, and call load_profile() again. The profile key and the clock offset live outside
 * the client, so the key has to be set before the first save and both are reset in TearDown().
 */
#include "core/client/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform_clock.h"
#include "core/platform_files.h"
#include "crypto/random.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::store {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

// Gives the bytes as they lie on disk, still encrypted, so two snapshots can be compared without
// the key. A file that can't be opened reads as empty.
Bytes read_raw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes around the profile key, for a file that must be plain on disk.
void write_raw(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

using test::error_of;

// A folder holding a saved profile with a little of everything, encrypted under its own key.
class SavedProfile : public ::testing::Test {
 public:
  void SetUp() override {
    // The key is registered for the temporary root, above the profile folder, and covers the files
    // below it. It must come before save_profile(), which writes through it.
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
    save_profile(client);
  }
  // Both settings outlast the client, so without this reset a clock offset set by one test would
  // carry over into the next.
  void TearDown() override {
    platform::set_profile_key(dir.path(), std::nullopt);
    platform::set_clock_offset(0);
  }
  fs::path folder() const { return dir.path() / "profiles" / "one"; }

  // Rewrites "state.json" (read through the profile's key) with a change applied.
  void edit_state(const std::function<void(JsonValue&)>& change) {
    // The result is dereferenced without a check, so a test has to call this before it removes
    // "state.json".
    auto bytes = platform::read_profile_file(folder() / "state.json");
    JsonValue state = json::parse(*bytes);
    change(state);
    platform::write_profile_file(folder() / "state.json", json::to_text(state));
  }

  test::TempDir dir;
  // Made once per fixture object, so it stays the same when DamagedFolders runs SetUp() again,
  // while id and peer are new each time.
  crypto::Secret key = crypto::random_secret(32);
  std::string id, peer;
};

TEST_F(SavedProfile, LoadGivesBackWhatWasSaved) {
  Client loaded = load_profile(folder());
  EXPECT_EQ(loaded.id, id);
  EXPECT_EQ(loaded.handle, "me.hs1.test");
  EXPECT_EQ(loaded.server, "hs1.test");
  // The count is asserted first because operator[] on the next line would insert a default peer if
  // the entry were missing.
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
  // SetUp() doesn't fill device_sync itself, yet after a load it holds the profile's own identity
  // and its one peer.
  EXPECT_EQ(loaded.device_sync, (std::set<std::string>{id, peer}));
  EXPECT_FALSE(loaded.needs_key_packages);
  EXPECT_EQ(loaded.api.token(), std::optional<std::string>(""));
}

TEST_F(SavedProfile, FoldersArePrivate) {
  for (const fs::path& p : {folder(), folder().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries. The comparison is exact, so
    // any group or other permission fails it.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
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
  // The offset is put back to 0 before loading, so the 120 seen afterwards can only have come from
  // the file.
  platform::set_clock_offset(0);
  load_profile(folder());
  EXPECT_EQ(platform::clock_offset(), 120);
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
  // Makes a file that is whole and well formed but encrypted under the wrong key. The plain text
  // is read with the profile's key, written in a scratch folder under the other key, and moved
  // over the original. The rename carries the bytes across as they are, whereas writing in place
  // would use the profile's own key again.
  auto encrypt_under_other_key = [&](const fs::path& file) {
    auto plain = platform::read_profile_file(file);
    const fs::path scratch = dir.path() / "scratch";
    fs::create_directories(scratch);
    // The scratch folder lies inside the root that already has a key, so this relies on the
    // registration for the nearer folder taking precedence.
    platform::set_profile_key(scratch, other_key);
    platform::write_profile_file(scratch / file.filename(), *plain);
    fs::rename(scratch / file.filename(), file);
  };
  // A companion file that is missing counts as empty, but one that is present and can't be read
  // stops the load with its name in the message. "state.json" is different: the profile doesn't
  // load without it.
  const std::vector<Case> cases = {
      {"missing chats.json loads without chats",
       [](SavedProfile& p) { fs::remove(p.folder() / "chats.json"); }, "",
       [](const Client& c) { EXPECT_TRUE(c.chats.empty()); }},
      {"missing companions all read as empty",
       [](SavedProfile& p) {
         for (auto n : {"mls.json", "chats.json", "log.json", "chains.json", "profiles.json"})
           fs::remove(p.folder() / n);
       },
       "", [](const Client& c) { EXPECT_TRUE(c.log.empty()); }},
      {"truncated chats.json",
       [](SavedProfile& p) { fs::resize_file(p.folder() / "chats.json", 10); },
       "chats.json: a profile file is truncated", nullptr},
      {"chats.json under another key",
       [&](SavedProfile& p) { encrypt_under_other_key(p.folder() / "chats.json"); },
       "chats.json: a profile file doesn't decrypt with this profile's key", nullptr},
      {"mls.json under another key",
       [&](SavedProfile& p) { encrypt_under_other_key(p.folder() / "mls.json"); },
       "mls.json: a profile file doesn't decrypt", nullptr},
      {"chains.json that isn't JSON",
       [](SavedProfile& p) { platform::write_profile_file(p.folder() / "chains.json", "{nope"); },
       "chains.json: json", nullptr},
      {"state.json under another key",
       [&](SavedProfile& p) { encrypt_under_other_key(p.folder() / "state.json"); },
       "state.json: a profile file doesn't decrypt", nullptr},
      {"no state.json", [](SavedProfile& p) { fs::remove(p.folder() / "state.json"); },
       "(run register first)", nullptr},
      {"only an old state.cbor",
       [](SavedProfile& p) {
         fs::remove(p.folder() / "state.json");
         // The content is no real profile, so the message has to follow from the file being there
         // and not from what it holds.
         write_raw(p.folder() / "state.cbor", "old");
       },
       "this profile is from Corvane on wire version 0, which v1 servers don't speak; set up a new "
       "account",
       nullptr},
      {"a newer format", [](SavedProfile& p) { p.edit_state([](JsonValue& s) { s.set("v", 4); }); },
       "this profile was written by a newer Corvane (format 4); update the app", nullptr},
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
         // One bad optional member must not cost the user the profile. The account key is 15 bytes
         // where SetUp() saves 16, so it is dropped; "backup" is text and "presence" is an empty
         // object, so both take defaults. The version of -1 is read as format 0, which sets
         // needs_key_packages.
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
    // The framework runs SetUp() once per test, not per case, so the loop rebuilds the folder by
    // hand. Without this, the damage of one case would still be there in the next.
    TearDown();
    fs::remove_all(folder());
    SetUp();
    c.damage(*this);
    // Taken after the damage and before the load, so it shows any file that a failed load adds,
    // removes or changes.
    std::map<fs::path, Bytes> before;
    for (const auto& entry : fs::directory_iterator(folder()))
      before[entry.path()] = read_raw(entry.path());
    // Cases that load skip the comparison below, because a load may convert an older format and
    // rewrite files.
    if (c.error.empty()) {
      Client loaded = load_profile(folder());
      if (c.check) c.check(loaded);
      continue;
    }
    const std::string message = error_of([&] { load_profile(folder()); });
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    std::map<fs::path, Bytes> after;
    for (const auto& entry : fs::directory_iterator(folder()))
      after[entry.path()] = read_raw(entry.path());
    EXPECT_EQ(before, after) << "a failed load must leave the folder alone";
  }
}

TEST_F(SavedProfile, OldFormatsAreConvertedOnce) {
  // A missing version counts as 0. Formats before 1 need new key packages, formats 1 and 2 don't,
  // and all of them end up as format 3.
  struct Case {
    std::optional<int> version;
    bool needs_key_packages;
  } cases[] = {{std::nullopt, true}, {0, true}, {1, false}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? std::to_string(*c.version) : "no v");
    edit_state([&](JsonValue& s) {
      JsonValue without_v = JsonValue::object();
      // The stored needs_key_packages flag is left out along with "v", so the value checked after
      // loading can only follow from the version.
      for (auto& [k, v] : *s.as_object())
        if (k != "v" && k != "needs_key_packages") without_v.set(k, v);
      s = without_v;
      if (c.version) s.set("v", *c.version);
      JsonValue peers = JsonValue::array();
      JsonValue p = JsonValue::object();
      p.set("id", peer);
      p.set("handle", "friend.hs1.test");
      p.set("state", "contact");
      // The older layout keeps the group on the peer. The check on chat.group below proves that
      // conversion moves it to the chat.
      p.set("group", JsonValue::bytes(Bytes(32, 3)));
      peers.push(p);
      s.set("peers", peers);
    });
    // With "chats.json" gone, the messages can only come from "history.json".
    fs::remove(folder() / "chats.json");
    // Each row holds whether the message is one's own, its text and its time, with an optional
    // fourth value for system messages. So [true,"hi",5] becomes a message from loaded.id, and
    // [false,"joined",7,true] a system one.
    platform::write_profile_file(folder() / "history.json",
                                 "{\"" + peer + "\":[[true,\"hi\",5],[false,\"joined\",7,true]]}");
    Client loaded = load_profile(folder());
    EXPECT_EQ(loaded.needs_key_packages, c.needs_key_packages);
    const Chat& chat = loaded.chats.at("d:" + peer);
    EXPECT_EQ(chat.group, Bytes(32, 3));
    ASSERT_EQ(chat.messages.size(), 2u);
    EXPECT_EQ(chat.messages[0].from, loaded.id);
    EXPECT_TRUE(chat.messages[1].system);
    // The old file has to be gone and the version raised to 3, or the next load would convert the
    // same history again.
    EXPECT_FALSE(fs::exists(folder() / "history.json"));
    auto state = json::parse(*platform::read_profile_file(folder() / "state.json"));
    EXPECT_EQ(json::get_uint(state, "v"), 3u);
    EXPECT_TRUE(fs::exists(folder() / "chats.json"));
  }
}

// A saver killed at any moment leaves a folder that loads, with one of the states it was
// writing: "state.json" is written last and every file is replaced whole.
TEST(ProfileCrashSafety, KilledSaverLeavesLoadableFolder) {
  test::TempDir dir;
  const fs::path folder = dir / "p";
  // Set before any fork, so every child inherits the key and can read and write the folder.
  platform::set_profile_key(dir.path(), crypto::random_secret(32));
  std::string id;
  {
    Client client = test::offline_client(folder);
    id = client.id;
    // This first save gives the folder a complete state, so a child killed before it finishes one
    // of its own still leaves something to load.
    save_profile(client);
  }
  std::mt19937 rng(std::random_device{}());
  std::uint64_t last_seen = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child must not return into the test framework. It either loops until it is killed or
      // leaves through _exit() with status 3, which the parent tells apart from a kill.
      try {
        Client client = load_profile(folder);
        // Counting goes on from the loaded version, so the numbers rise across rounds and the
        // parent can tell if a state went backwards.
        for (std::uint64_t gen = client.account_version + 1;; ++gen) {
          // The version and the handle carry the same number, which lets the parent check that
          // what it loads belongs to a single save.
          client.account_version = gen;
          client.handle = "gen" + std::to_string(gen) + ".hs1.test";
          direct_chat(client, id).messages.push_back(note_message(std::to_string(gen), gen));
          // The log grows by 200 characters with every save, and with it the amount written.
          client.log["g"].push_back(std::string(200, 'x'));
          save_profile(client);
        }
      } catch (...) {
        ::_exit(3);
      }
    }
    // Waits between 2 and just under 32 milliseconds, so the kill lands at a different point of
    // loading or saving each round.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: status " << status;
    Client loaded = load_profile(folder);
    EXPECT_EQ(loaded.id, id);
    // Equal is allowed, since a child may be killed before it completes a save. Lower would mean
    // that a finished save was lost.
    EXPECT_GE(loaded.account_version, last_seen) << "round " << round;
    EXPECT_EQ(loaded.handle, loaded.account_version == 0
                                 ? "me.hs1.test"
                                 : "gen" + std::to_string(loaded.account_version) + ".hs1.test");
    last_seen = loaded.account_version;
  }
  // Without this the test would also pass if all 40 children were killed before saving anything.
  EXPECT_GT(last_seen, 0u) << "the saver never finished a save";
  platform::set_profile_key(dir.path(), std::nullopt);
}

}  // namespace
}  // namespace corvane::client::store
