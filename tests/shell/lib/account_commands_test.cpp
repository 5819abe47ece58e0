// The six account commands over a registry of real cores: signed-out ones opened from their
// folders, signed-in ones holding a client that never met a server.
#include "shell/lib/account_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/diag.h"
#include "shell/lib/accounts_file.h"
#include "shell/lib/files.h"
#include "shell/lib/open_account.h"
#include "tests/shell/support/fake_host.h"
#include "tests/shell/support/fake_keychain.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::shell::lib {
namespace {

namespace fs = std::filesystem;
using app::Json;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class AccountCommands : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path base = dir.path();
  AppState state{base};
  test::FakeHost host;
  test::FakeKeychain keychain;
  Shell shell{host, state, keychain, nullptr};

  void SetUp() override {
    host.add_window("main");
    diag::clear_for_tests();
  }

  // Opens a folder as setup does and appends it; with a handle it is signed in.
  std::size_t add(const fs::path& folder, std::optional<std::string> handle = std::nullopt) {
    AccountEntry entry = open_account(folder, keychain);
    if (handle) entry.core->lock()->client.emplace(test::offline_client(folder, *handle));
    auto list = state.accounts.lock();
    list->push_back(std::move(entry));
    return list->size() - 1;
  }

  app::CommandResult run(std::string_view name, const Json& args = Json::object()) {
    std::optional<app::CommandResult> r = account_command(shell, name, args);
    if (!r) throw std::runtime_error("not handled: " + std::string(name));
    return std::move(*r);
  }
  Json ok(std::string_view name, const Json& args = Json::object()) {
    app::CommandResult r = run(name, args);
    if (!r.ok()) throw std::runtime_error(std::string(name) + " failed: " + r.error());
    return r.value();
  }
  std::string error_of(std::string_view name, const Json& args = Json::object()) {
    app::CommandResult r = run(name, args);
    return r.ok() ? "(no error)" : r.error();
  }
  std::vector<fs::path> folders() {
    std::vector<fs::path> out;
    for (const AccountEntry& e : *state.accounts.lock()) out.push_back(e.folder);
    return out;
  }
};

TEST_F(AccountCommands, OtherNamesAreNotHandled) {
  EXPECT_FALSE(account_command(shell, "me", Json::object()));
  EXPECT_FALSE(account_command(shell, "account", Json::object()));
  EXPECT_FALSE(account_command(shell, "accounts_", Json::object()));
}

TEST_F(AccountCommands, AFreshInstallationListsOneSignedOutAccount) {
  add(base / "profile");
  EXPECT_EQ(ok("accounts"), Json::parse(R"([{"active":true,"index":0,"me":null,"unread":0}])"));
}

TEST_F(AccountCommands, UnreadCountsMessagesAndIncomingRequests) {
  add(base / "profile");
  add(base / "accounts" / "00000000000000aa", "ann.hs1.test");
  {
    CoreHandle core = (*state.accounts.lock())[1].core;
    auto lock = core->lock();
    client::Client& c = *lock->client;
    auto incoming = [](std::size_t n) {
      std::vector<client::Message> list(n);
      for (std::size_t i = 0; i < n; ++i) list[i].id = std::to_string(i);
      return list;
    };
    client::direct_chat(c, test::fresh_identity_id()).messages = incoming(2);
    client::direct_chat(c, test::fresh_identity_id()).messages = incoming(3);
    const std::string asking = test::fresh_identity_id();
    c.peers[asking] = client::Peer{"bob.hs1.test", std::nullopt, client::PeerState::pending_in};
    client::direct_chat(c, asking);
    // Own messages, notes and deleted ones aren't unread.
    auto& mixed = client::direct_chat(c, test::fresh_identity_id()).messages;
    mixed = incoming(3);
    mixed[0].out = true;
    mixed[1].system = true;
    mixed[2].deleted = true;
  }
  const Json list = ok("accounts");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["unread"], 6) << list.dump();
  EXPECT_EQ(list[1]["me"]["handle"], "ann.hs1.test");
  EXPECT_EQ(list[1]["active"], false);
  EXPECT_EQ(list[0]["active"], true);
}

TEST_F(AccountCommands, AddTwiceThenCancelReturnsToTheFirstNewAccount) {
  add(base / "profile");
  ASSERT_TRUE(ok("add_account").is_null());
  ASSERT_TRUE(ok("add_account").is_null());
  const std::vector<fs::path> made = folders();
  ASSERT_EQ(made.size(), 3u);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(made[i].parent_path(), base / "accounts");
    EXPECT_TRUE(std::regex_match(made[i].filename().string(), std::regex("[0-9a-f]{16}")))
        << made[i];
    struct stat st {};
    ASSERT_EQ(::stat(made[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(keychain.item(path_text(made[i]))) << "a new key for the new profile";
  }
  EXPECT_EQ(active_index(state), 2u);
  EXPECT_EQ(*state.adding.lock(), std::optional<std::size_t>(1));
  EXPECT_EQ(read_text(base / "accounts.json"), accounts_text(base, made, 2));
  EXPECT_EQ(host.title("main"), "Corvane") << "adding doesn't retitle";

  ASSERT_TRUE(ok("cancel_add_account").is_null());
  EXPECT_EQ(folders(), (std::vector<fs::path>{made[0], made[1]}));
  EXPECT_EQ(active_index(state), 1u);
  EXPECT_FALSE(*state.adding.lock());
  EXPECT_FALSE(fs::exists(made[2]));
  EXPECT_TRUE(fs::exists(made[1]));
  EXPECT_EQ(read_text(base / "accounts.json"), accounts_text(base, {made[0], made[1]}, 1));

  // Nothing is being added any more: nothing changes, the file isn't even written.
  fs::remove(base / "accounts.json");
  ASSERT_TRUE(ok("cancel_add_account").is_null());
  EXPECT_EQ(folders().size(), 2u);
  EXPECT_FALSE(fs::exists(base / "accounts.json"));
}

TEST_F(AccountCommands, CancelKeepsANewAccountThatSignedIn) {
  add(base / "profile");
  ok("add_account");
  const fs::path made = folders()[1];
  CoreHandle core = (*state.accounts.lock())[1].core;
  core->lock()->client.emplace(test::offline_client(made, "new.hs1.test"));
  ok("cancel_add_account");
  EXPECT_EQ(folders().size(), 2u);
  EXPECT_EQ(active_index(state), 1u);
  EXPECT_FALSE(*state.adding.lock());
}

TEST_F(AccountCommands, SwitchSavesLogsAndRetitles) {
  add(base / "profile");
  add(base / "accounts" / "00000000000000aa", "ann.hs1.test");
  ok("add_account");
  EXPECT_EQ(error_of("switch_account", {{"index", 1.0}}), "missing index");
  EXPECT_EQ(error_of("switch_account", {{"index", -1}}), "missing index");
  EXPECT_EQ(error_of("switch_account", {{"index", "1"}}), "missing index");
  EXPECT_EQ(error_of("switch_account", Json::array({1})), "missing index");
  EXPECT_EQ(error_of("switch_account", {{"index", 3}}), "no such account");
  EXPECT_EQ(active_index(state), 2u);

  ASSERT_TRUE(ok("switch_account", {{"index", 1}}).is_null());
  EXPECT_EQ(active_index(state), 1u);
  EXPECT_FALSE(*state.adding.lock()) << "a switch ends the add";
  EXPECT_EQ(folders().size(), 3u) << "and removes nothing";
  EXPECT_THAT(read_text(base / "accounts.json"), testing::StartsWith("{\"active\":1,"));
  EXPECT_THAT(diag::dump(), testing::HasSubstr("accounts: switched to account 2"));
  EXPECT_EQ(host.title("main"), "Corvane - @ann.hs1.test");

  // A signed-out account leaves the title as it was.
  ok("switch_account", {{"index", 0}});
  EXPECT_EQ(host.title("main"), "Corvane - @ann.hs1.test");
}

TEST_F(AccountCommands, SwitchClosesTheActiveStream) {
  add(base / "profile", "me.hs1.test");
  add(base / "accounts" / "00000000000000aa", "ann.hs1.test");
  (*state.accounts.lock())[0].core->lock()->stream_open = true;
  ok("switch_account", {{"index", 1}});
  EXPECT_FALSE((*state.accounts.lock())[0].core->lock()->stream_open);
}

TEST_F(AccountCommands, RemoveAdjustsTheActiveIndex) {
  struct Case {
    std::size_t count, active, removed, expected;
  };
  const std::vector<Case> cases = {
      {3, 2, 2, 1},  // the active one, last
      {3, 0, 0, 0},  // the active one, first: the next moves into its slot
      {4, 1, 3, 1},  // another one behind the active one
      {3, 2, 0, 1},  // another one before the active one
  };
  for (const Case& c : cases) {
    test::TempDir other;
    AppState s(other.path());
    Shell sh{host, s, keychain, nullptr};
    std::vector<fs::path> made;
    for (std::size_t i = 0; i < c.count; ++i) {
      made.push_back(other / "accounts" / ("000000000000000" + std::to_string(i)));
      s.accounts.lock()->push_back(open_account(made.back(), keychain));
    }
    *s.active.lock() = c.active;
    const auto r = account_command(sh, "remove_account", {{"index", c.removed}});
    ASSERT_TRUE(r && r->ok()) << (r ? r->error() : "not handled");
    EXPECT_EQ(active_index(s), c.expected) << c.count << " " << c.active << " " << c.removed;
    EXPECT_FALSE(fs::exists(made[c.removed]));
    EXPECT_FALSE(keychain.item(path_text(made[c.removed])));
    made.erase(made.begin() + static_cast<std::ptrdiff_t>(c.removed));
    EXPECT_EQ(read_text(other / "accounts.json"), accounts_text(other.path(), made, c.expected));
    for (const fs::path& kept : made) EXPECT_TRUE(fs::exists(kept));
  }
}

TEST_F(AccountCommands, RemoveRefusals) {
  add(base / "profile");
  EXPECT_EQ(error_of("remove_account", {{"index", 0}}), "this is the only account here");
  add(base / "accounts" / "0000000000000001");
  add(base / "accounts" / "0000000000000002");
  EXPECT_EQ(error_of("remove_account", {{"index", 9}}), "no such account");
  EXPECT_EQ(error_of("remove_account", {{"index", 0.5}}), "missing index");
  EXPECT_EQ(error_of("remove_account"), "missing index");
  EXPECT_EQ(folders().size(), 3u);
}

// A list file written by someone else may name any folder; removing that account must not
// delete anything but a profile folder of Corvane's own.
TEST_F(AccountCommands, RemoveDeletesOnlyCorvanesOwnProfileFolders) {
  test::TempDir outside;
  fs::create_directories(outside / "precious");
  { std::ofstream(outside / "precious" / "file") << "keep"; }
  fs::create_directories(base / "accounts");
  fs::create_symlink(outside / "precious", base / "accounts" / "1111111111111111");
  fs::create_directories(base / "accounts" / "real" / "sub");
  fs::create_symlink(outside / "precious", base / "accounts" / "real" / "sub" / "link");

  struct Case {
    const char* name;
    fs::path folder;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"the base folder", base, false},
      {"the accounts folder", base / "accounts", false},
      {"a folder outside", outside / "precious", false},
      {"a link inside accounts", base / "accounts" / "1111111111111111", false},
      {"a real profile folder holding a link", base / "accounts" / "real", true},
  };
  add(base / "profile");
  for (const Case& c : cases) {
    add(c.folder);
    const std::size_t index = folders().size() - 1;
    const std::string user = path_text(c.folder);
    testing::internal::CaptureStderr();
    const app::CommandResult r = run("remove_account", {{"index", index}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(folders().size(), 1u) << c.name << ": the entry leaves the list either way";
    if (c.deleted) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_FALSE(fs::exists(c.folder)) << c.name;
      EXPECT_FALSE(keychain.item(user)) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_THAT(r.error(), testing::StartsWith("couldn't delete " + user + ": ")) << c.name;
      EXPECT_THAT(err, testing::HasSubstr("not deleting " + user)) << c.name;
      EXPECT_TRUE(fs::exists(c.folder)) << c.name;
      EXPECT_TRUE(keychain.item(user)) << c.name << ": the item stays with the folder";
    }
    EXPECT_EQ(read_text(outside / "precious" / "file"), "keep") << c.name;
    EXPECT_TRUE(fs::exists(base / "profile")) << c.name;
  }
}

TEST_F(AccountCommands, CancelDeletesOnlyCorvanesOwnProfileFolders) {
  test::TempDir outside;
  { std::ofstream(outside / "file") << "keep"; }
  add(base / "profile");
  add(outside.path());
  *state.active.lock() = 1;
  *state.adding.lock() = 0;
  testing::internal::CaptureStderr();
  ok("cancel_add_account");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("not deleting"));
  EXPECT_EQ(folders(), (std::vector<fs::path>{base / "profile"}));
  EXPECT_EQ(active_index(state), 0u);
  EXPECT_EQ(read_text(outside / "file"), "keep");
}

TEST_F(AccountCommands, Avatar) {
  add(base / "profile");
  EXPECT_TRUE(ok("account_avatar", {{"index", 0}}).is_null());
  EXPECT_EQ(error_of("account_avatar", {{"index", 1}}), "no such account");
  EXPECT_EQ(error_of("account_avatar", {{"index", true}}), "missing index");
}

TEST(DeletionRule, Cases) {
  test::TempDir dir;
  fs::create_directories(dir / "accounts" / "a");
  fs::create_directories(dir / "profile");
  EXPECT_EQ(deletion_refused(dir.path(), dir / "accounts" / "a"), std::nullopt);
  EXPECT_EQ(deletion_refused(dir.path(), dir / "profile"), std::nullopt);
  EXPECT_EQ(deletion_refused(dir.path(), dir / "accounts" / "a" / ".." / "a"), std::nullopt);
  EXPECT_NE(deletion_refused(dir.path(), dir / "accounts" / "a" / ".." / ".."), std::nullopt);
  EXPECT_NE(deletion_refused(dir.path(), dir / "accounts"), std::nullopt);
  EXPECT_NE(deletion_refused(dir.path(), dir.path()), std::nullopt);
  EXPECT_NE(deletion_refused(dir.path(), "/"), std::nullopt);
  EXPECT_NE(deletion_refused(dir.path(), dir.path().parent_path()), std::nullopt);
}

}  // namespace
}  // namespace corvane::shell::lib
