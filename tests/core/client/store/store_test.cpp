#include "core/client/store/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "core/platform/clock.h"
#include "core/platform/files.h"
#include "crypto/random.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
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
    for (const auto& entry : fs::directory_iterator(folder()))
      before[entry.path()] = read_raw(entry.path());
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
    EXPECT_EQ(json::get_uint(state, "v"), 3u);
    EXPECT_TRUE(fs::exists(folder() / "chats.json"));
  }
}

// A saver killed at any step of any file's write leaves a folder that loads, each file either
// wholly as before or wholly as written, with "state.json" written last: so the state loaded
// is the last one whose "state.json" was renamed into place, and its companions are as new or
// newer. Every step of two consecutive saves is tried once.
TEST(ProfileCrashSafety, KilledSaverLeavesLoadableFolder) {
  using platform::WriteStep;
  const std::vector<std::string> files = {"mls.json",    "chats.json",    "log.json",
                                          "chains.json", "profiles.json", "state.json"};
  constexpr int steps = static_cast<int>(WriteStep::done) + 1;
  const int per_save = static_cast<int>(files.size()) * steps;
  const std::size_t chats = 1, log = 2, state = 5;

  test::TempDir dir;
  const fs::path folder = dir / "p";
  platform::set_profile_key(dir.path(), crypto::random_secret(32));
  std::string id;
  // Each save writes its generation into three files: state.json's version and handle, the
  // body of the chat's last message and the start of the last log line.
  const auto generations = [&](Client& c) {
    const auto& messages = c.chats.at("d:" + id).messages;
    const std::string& line = c.log.at("g").back();
    return std::vector<std::uint64_t>{c.account_version, std::stoull(messages.back().body),
                                      std::stoull(line.substr(0, line.find('x')))};
  };
  {
    Client client = test::offline_client(folder);
    id = client.id;
    direct_chat(client, id).messages.push_back(note_message("0", 0));
    client.log["g"].push_back("0" + std::string(200, 'x'));
    save_profile(client);
  }
  // What the folder holds before each round. A companion of state.json may be a generation
  // ahead of it, left by a saver killed after renaming it.
  std::uint64_t base = 0, chats_before = 0, log_before = 0;
  for (int stop = 1; stop <= 2 * per_save; ++stop) {
    const int save = (stop - 1) / per_save;
    const std::size_t file = static_cast<std::size_t>((stop - 1) % per_save / steps);
    const auto step = static_cast<WriteStep>((stop - 1) % steps);
    const std::string round = "stop at " + files[file] + " step " +
                              std::to_string(static_cast<int>(step)) + " of save " +
                              std::to_string(save + 1);
    SCOPED_TRACE(round);

    std::optional<Client> client;
    const test::StopOutcome run = test::stop_at_write_step(
        stop, [&] { client.emplace(load_profile(folder)); },
        [&] {
          for (int n = 0; n < 3; ++n) {
            const std::uint64_t gen = base + 1 + static_cast<std::uint64_t>(n);
            client->account_version = gen;
            client->handle = "gen" + std::to_string(gen) + ".hs1.test";
            direct_chat(*client, id).messages.push_back(note_message(std::to_string(gen), gen));
            client->log["g"].push_back(std::to_string(gen) + std::string(200, 'x'));
            save_profile(*client);
          }
        });
    const bool stopped = run.stopped;
    const std::string& where = run.where;
    const int status = run.status;
    ASSERT_TRUE(stopped) << "the saver ended before the chosen step: status " << status;
    ASSERT_EQ(where, files[file] + " " + std::to_string(static_cast<int>(step)))
        << "the saver writes its files in this order, state.json last";

    // Which generation each file must hold: the saves before this one are complete, and in
    // this one every file up to the stop is, the stopped one once it has been renamed.
    const auto generation_of = [&](std::size_t f, std::uint64_t before) {
      const bool written = f < file || (f == file && step >= WriteStep::renamed);
      if (written) return base + static_cast<std::uint64_t>(save) + 1;
      return save > 0 ? base + static_cast<std::uint64_t>(save) : before;
    };
    Client loaded = load_profile(folder);
    EXPECT_EQ(loaded.id, id);
    const std::vector<std::uint64_t> want = {generation_of(state, base),
                                             generation_of(chats, chats_before),
                                             generation_of(log, log_before)};
    ASSERT_EQ(generations(loaded), want) << "state.json, chats.json, log.json";
    EXPECT_EQ(loaded.handle,
              want[0] == 0 ? "me.hs1.test" : "gen" + std::to_string(want[0]) + ".hs1.test");
    base = want[0];
    chats_before = want[1];
    log_before = want[2];
  }
  platform::set_profile_key(dir.path(), std::nullopt);
}

}  // namespace
}  // namespace corvane::client::store
