// A save writes the large files again only when something in them changed, and a folder
// written that way always loads with the whole state.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/client/store/store.h"
#include "core/platform/files.h"
#include "crypto/random.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::store {
namespace {

namespace fs = std::filesystem;

// The names of the files the process began to write since the last `take`.
std::set<std::string> started;
void note_write(const fs::path& file, platform::WriteStep step) {
  if (step == platform::WriteStep::start) started.insert(file.filename().string());
}
std::set<std::string> take() { return std::exchange(started, {}); }

// Files a save writes whatever changed: they are small, and what changes them is not marked.
const std::set<std::string> always = {"mls.json", "chains.json", "profiles.json", "state.json"};
std::set<std::string> always_and(std::initializer_list<std::string> more) {
  std::set<std::string> out = always;
  out.insert(more);
  return out;
}
const std::set<std::string> every_file = always_and({"chats.json", "log.json"});

Message text_message(const std::string& from, std::string body, std::uint64_t ts) {
  Message m;
  m.id = json::base64url(crypto::random_bytes(16));
  m.from = from;
  m.body = std::move(body);
  m.ts = ts;
  return m;
}

class Saves : public ::testing::Test {
 public:
  void SetUp() override {
    platform::set_profile_key(dir.path(), key);
    client.emplace(test::offline_client(folder()));
    for (int i = 0; i < 3; ++i) {
      const std::string peer = test::fresh_identity_id();
      peers.push_back(peer);
      client->peers[peer] = Peer{"p" + std::to_string(i) + ".hs1.test", std::nullopt,
                                 PeerState::contact};
      Chat& chat = direct_chat(*client, peer);
      for (int n = 0; n < 4; ++n) chat.messages.push_back(text_message(peer, "hi", 100 + n));
      client->log["d:" + peer] = {"line of " + peer};
    }
    platform::set_write_probe(note_write);
    save_profile(*client);
    EXPECT_EQ(take(), every_file) << "the first save writes everything";
  }
  void TearDown() override {
    platform::set_write_probe(nullptr);
    platform::set_profile_key(dir.path(), std::nullopt);
  }
  fs::path folder() const { return dir / "p"; }

  // What a fresh load of the folder holds must be what the client holds.
  void expect_loads_as_saved(const std::string& what) {
    Client loaded = load_profile(folder());
    EXPECT_EQ(loaded.chats, client->chats) << what;
    EXPECT_EQ(loaded.log, client->log) << what;
    EXPECT_EQ(loaded.peers, client->peers) << what;
  }

  test::TempDir dir;
  crypto::Secret key = crypto::random_secret(32);
  std::optional<Client> client;
  std::vector<std::string> peers;
};

struct Change {
  const char* name;
  std::function<void(Client&, const std::vector<std::string>&)> apply;
  std::set<std::string> written;
};

TEST_F(Saves, EachSaveWritesWhatItsChangeTouched) {
  const std::vector<Change> changes = {
      {"nothing", [](Client&, const auto&) {}, always},
      {"a received message and its log line",
       [](Client& c, const auto& p) {
         c.chats["d:" + p[0]].messages.push_back(text_message(p[0], "new", 200));
         c.log["d:" + p[0]].push_back("new line");
       },
       every_file},
      {"a chat read, a log list read",
       [](Client& c, const auto& p) {
         const Client& view = c;
         EXPECT_EQ(view.chats.at("d:" + p[1]).messages.size(), 4u);
         EXPECT_TRUE(view.log.contains("d:" + p[1]));
       },
       always},
      {"a message marked read",
       [](Client& c, const auto& p) { chat_mut(c.chats, "d:" + p[1])->seen = 2; },
       always_and({"chats.json"})},
      {"a contact renamed",
       [](Client& c, const auto& p) { c.peers[p[2]].handle = "renamed.hs1.test"; }, always},
      {"a contact blocked", [](Client& c, const auto& p) { c.peers[p[1]].state = PeerState::blocked; },
       always},
      {"a chat removed", [](Client& c, const auto& p) { c.chats.erase("d:" + p[2]); },
       always_and({"chats.json"})},
      {"a log list removed", [](Client& c, const auto& p) { c.log.erase("d:" + p[2]); },
       always_and({"log.json"})},
      {"every chat edited in a loop",
       [](Client& c, const auto&) {
         for (auto& [k, chat] : c.chats) chat.messages.front().edited = true;
       },
       always_and({"chats.json"})},
      {"a new chat", [](Client& c, const auto&) { direct_chat(c, test::fresh_identity_id()); },
       always_and({"chats.json"})},
  };
  for (const Change& change : changes) {
    change.apply(*client, peers);
    save_profile(*client);
    EXPECT_EQ(take(), change.written) << change.name;
    expect_loads_as_saved(change.name);
    take();
  }
}

TEST_F(Saves, AFreshLoadWritesEverythingOnceAndLosesNothing) {
  Client loaded = load_profile(folder());
  loaded.chats["d:" + peers[0]].messages.push_back(text_message(peers[0], "after load", 300));
  save_profile(loaded);
  EXPECT_EQ(take(), every_file) << "nothing of a loaded client has been written by it yet";
  client->chats["d:" + peers[0]].messages.push_back(loaded.chats["d:" + peers[0]].messages.back());
  expect_loads_as_saved("the other chats and the log survive the first save after a load");

  loaded.chats["d:" + peers[1]].messages.push_back(text_message(peers[1], "second", 301));
  client->chats["d:" + peers[1]].messages.push_back(loaded.chats["d:" + peers[1]].messages.back());
  take();
  save_profile(loaded);
  EXPECT_EQ(take(), always_and({"chats.json"}));
  expect_loads_as_saved("the second save after a load");
}

TEST_F(Saves, AFileThatFailedToBeWrittenIsWrittenByTheNextSave) {
  client->chats["d:" + peers[0]].messages.push_back(text_message(peers[0], "kept", 400));
  // A folder where the temporary sibling of "chats.json" belongs makes that write fail.
  fs::create_directories(folder() / "chats.tmp" / "x");
  EXPECT_THROW(save_profile(*client), Error);
  fs::remove_all(folder() / "chats.tmp");
  take();
  save_profile(*client);
  EXPECT_EQ(take(), always_and({"chats.json"})) << "nothing changed since, but the file is behind";
  expect_loads_as_saved("after the retried write");
}

TEST_F(Saves, ANewKeyOrFolderGetsEveryFile) {
  // Files left under the old key would not read under the new one.
  const crypto::Secret other = crypto::random_secret(32);
  platform::set_profile_key(dir.path(), other);
  save_profile(*client);
  EXPECT_EQ(take(), every_file) << "the key changed";
  expect_loads_as_saved("under the new key");

  client->folder = dir / "moved";
  create_private_folder(client->folder);
  save_profile(*client);
  EXPECT_EQ(take(), every_file) << "the folder changed";
  Client moved = load_profile(dir / "moved");
  EXPECT_EQ(moved.chats, client->chats);
  EXPECT_EQ(moved.log, client->log);
}

}  // namespace
}  // namespace corvane::client::store
