// Start-up: where the base folder is, the set-up steps that open the accounts and title the
// window, and the arguments a second start may hand over.
#include "shell/lib/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/client/store/store.h"
#include "core/platform/files.h"
#include "shell/lib/files.h"
#include "shell/tray/tray.h"
#include "tests/shell/support/fake_host.h"
#include "tests/shell/support/fake_keychain.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::shell::lib {
namespace {

namespace fs = std::filesystem;

TEST(Setup, TheBaseFolder) {
  struct Case {
    const char* name;
    // The three values are CORVANE_PROFILE, XDG_DATA_HOME and HOME, in that order. An unset
    // variable is `nullopt`, which differs from one set to an empty string: the second row has
    // CORVANE_PROFILE empty and expects an empty base, not a fall back to "/x".
    Environment env;
    fs::path base, profile;
    bool single_instance;
  };
  const std::vector<Case> cases = {
      {"CORVANE_PROFILE", {"/tmp/p", "/x", "/home/ann"}, "/tmp/p", "/tmp/p", false},
      {"CORVANE_PROFILE empty", {"", "/x", "/home/ann"}, "", "", false},
      {"XDG_DATA_HOME",
       {std::nullopt, "/x", "/home/ann"},
       "/x/local.corvane.app",
       "/x/local.corvane.app/profile",
       true},
      {"a relative XDG_DATA_HOME is ignored",
       {std::nullopt, "x", "/home/ann"},
       "/home/ann/.local/share/local.corvane.app",
       "/home/ann/.local/share/local.corvane.app/profile",
       true},
      {"HOME alone",
       {std::nullopt, std::nullopt, "/home/ann"},
       "/home/ann/.local/share/local.corvane.app",
       "/home/ann/.local/share/local.corvane.app/profile",
       true},
  };
  for (const Case& c : cases) {
    const Folders f = choose_folders(c.env);
    EXPECT_EQ(f.base, c.base) << c.name;
    EXPECT_EQ(f.default_profile, c.profile) << c.name;
    EXPECT_EQ(f.single_instance, c.single_instance) << c.name;
  }
  // With none of the three set there is nothing to derive a folder from, so the choice throws
  // instead of returning an empty path.
  EXPECT_THROW(choose_folders({std::nullopt, std::nullopt, std::nullopt}), Error);
}

// A program made in a test body is a local, so it is destroyed before these members. That order
// matters because the keychain it is given only refers to `keychain_store`.
class Prepare : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::FakeHost host;
  test::FakeKeychain keychain_store;
  void SetUp() override {
    host.add_window("main");
    // The tray's set-up asks the session bus for a tray host: never the machine's own bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  }

  // Runs the real set-up with its stderr output swallowed. The capture has to end on both ways
  // out, because GoogleTest allows one stderr capture at a time and a test may call this again
  // after a failure.
  std::unique_ptr<Program> prepare_at(const Folders& folders) {
    // The keychain is handed over; the test keeps reading the same items through a proxy.
    struct Forward final : Keychain {
      // A reference, not a copy: items a test puts in beforehand are found by the program, and
      // `stores()` counts what the program wrote.
      test::FakeKeychain& to;
      explicit Forward(test::FakeKeychain& k) : to(k) {}
      Lookup lookup(const std::string& u) override { return to.lookup(u); }
      std::optional<std::string> store(const std::string& u, const crypto::Secret& k) override {
        return to.store(u, k);
      }
      void clear(const std::string& u) override { to.clear(u); }
    };
    testing::internal::CaptureStderr();
    std::unique_ptr<Program> program;
    try {
      program = prepare(host, folders, std::make_unique<Forward>(keychain_store));
    } catch (...) {
      testing::internal::GetCapturedStderr();
      throw;
    }
    testing::internal::GetCapturedStderr();
    return program;
  }
};

TEST_F(Prepare, AnEmptyDataFolderGetsAPrivateBaseFolderWithOneSignedOutAccount) {
  const Folders folders = choose_folders({std::nullopt, (dir / "data").string(), std::nullopt});
  auto program = prepare_at(folders);
  struct stat st {};
  ASSERT_EQ(::stat(folders.base.c_str(), &st), 0);
  // The mask drops the file type bits from `st_mode`, leaving the permissions: all for the owner,
  // none for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto accounts = program->state->accounts.lock();
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].folder, folders.base / "profile");
  // Signed out means that the account's core exists but holds no client.
  EXPECT_FALSE((*accounts)[0].core->lock()->client);
  EXPECT_EQ(program->state->base, folders.base);
  EXPECT_EQ(host.title("main"), "Corvane");
  EXPECT_FALSE(fs::exists(folders.base / "accounts.json")) << "nothing is written at start";
  ASSERT_TRUE(program->tray);
  EXPECT_EQ(program->shell->tray, program->tray.get());
}

// A folder in use is refused before any account is opened (its keychain item untouched); a
// folder the list names twice is this process's own and is opened.
TEST_F(Prepare, AFolderInUseIsRefusedAndOneListedTwiceIsNot) {
  const fs::path base = dir / "base";
  fs::create_directories(base / "two");
  // Relative names in the list are resolved against the base folder. The active account is "one",
  // which is free, so the refusal below shows that a listed folder which isn't active is checked
  // too.
  std::ofstream(base / "accounts.json") << R"({"active":0,"profiles":["one","two"]})";
  {
    FolderLockHandle other = lock_folder(base / "two");
    ASSERT_TRUE(other);
    EXPECT_EQ(test::error_of([&] { prepare_at({base, base / "profile", true}); }),
              "another Corvane is already using " + (base / "two").string());
    EXPECT_EQ(keychain_store.stores(), 0);
  }
  // Two spellings of one folder. Both entries stay in the list, so two accounts are expected
  // below, while the folder's lock is held once.
  std::ofstream(base / "accounts.json", std::ios::trunc)
      << R"({"active":0,"profiles":["one","./one"]})";
  auto program = prepare_at({base, base / "profile", true});
  EXPECT_EQ(program->state->accounts.lock()->size(), 2u);
  EXPECT_TRUE(fs::exists(base / "one" / lock_file));
  // The lock is refused even to the process that already holds it, so a repeated name can't simply
  // be locked a second time during the start.
  EXPECT_EQ(test::error_of([&] { lock_folder(base / "one"); }),
            "another Corvane is already using " + (base / "one").string());
}

TEST_F(Prepare, TheListFileDecidesTheAccountsAndABadActiveIndexIsZero) {
  const fs::path base = dir / "base";
  fs::create_directories(base);
  // With two profiles the valid indexes are 0 and 1. 5 is past the end, -1 is below the start, and
  // "1" would be in range but is a string, so it must give 0 as well.
  for (const char* active : {"5", "-1", "\"1\""}) {
    // The stream is a temporary, closed at the end of this statement, so the whole list is on disk
    // before the program reads it.
    std::ofstream(base / "accounts.json")
        << "{\"active\":" << active << ",\"profiles\":[\"one\",\"accounts/0000000000000002\"]}";
    auto program = prepare_at({base, base / "profile", true});
    auto accounts = program->state->accounts.lock();
    ASSERT_EQ(accounts->size(), 2u) << active;
    EXPECT_EQ((*accounts)[1].folder, base / "accounts/0000000000000002");
    EXPECT_EQ(*program->state->active.lock(), 0u) << active;
  }
}

TEST_F(Prepare, ASignedInActiveAccountTitlesTheWindow) {
  const fs::path base = dir / "base";
  const fs::path folder = base / "profile";
  fs::create_directories(folder);
  // The profile is saved under the key the keychain will hand back.
  const crypto::Secret key(std::vector<std::uint8_t>(32, 9));
  keychain_store.put(path_text(folder), key);
  platform::set_profile_key(folder, key);
  {
    client::Client c = test::offline_client(folder, "ann.hs1.test");
    client::store::save_profile(c);
  }
  // Removes the key set for saving, so that the program can open the profile only with the key it
  // gets from the keychain.
  platform::set_profile_key(folder, std::nullopt);
  auto program = prepare_at({base, folder, true});
  EXPECT_TRUE((*program->state->accounts.lock())[0].core->lock()->client);
  EXPECT_EQ(host.title("main"), "Corvane - @ann.hs1.test");
}

TEST(Setup, OnlyAnAutomatedRunsPageMayReachLoopbackServers) {
  struct Case {
    std::optional<std::string> automation;
    bool loopback;
  };
  // Only the exact text "1" turns automation on; an empty value, "0" and "yes" count the same as
  // unset.
  const Case cases[] = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"yes", false}, {"1", true},
  };
  for (const Case& c : cases) {
    const std::string label = c.automation ? "\"" + *c.automation + "\"" : "unset";
    const bool allowed = automation_allowed(c.automation);
    EXPECT_EQ(allowed, c.loopback) << label;
    const std::string policy = page_policy({"AAA="}, allowed);
    // Comparing the search result with the expected flag checks both directions: each origin must
    // be present when allowed and absent otherwise.
    for (const char* origin : {"http://127.0.0.1:*", "ws://127.0.0.1:*", "http://localhost:*",
                               "ws://localhost:*"})
      EXPECT_EQ(policy.find(origin) != std::string::npos, c.loopback) << label << " " << origin;
    // These parts of the policy stay the same whether or not loopback is allowed.
    EXPECT_THAT(policy, testing::HasSubstr("connect-src 'self' https: wss:")) << label;
    EXPECT_THAT(policy, testing::HasSubstr("'sha256-AAA='")) << label;
  }
}

TEST(SecondStart, OnlyTheProgramsNameAndNotificationLinksPass) {
  testing::internal::CaptureStderr();
  // The first entry is the program's name and is kept without being a link. The option and the
  // file path are dropped, which makes the 2 in the message, and the kept links stay in order with
  // their percent-encoding untouched.
  const std::vector<std::string> kept = second_start_arguments(
      {"corvane", "--load-extension=/tmp/x", "corvane://notification?chat=g%3Aa", "/etc/passwd",
       "corvane://notifications"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "a second start passed 2 arguments that aren't notification links; ignored\n");
  EXPECT_EQ(kept, (std::vector<std::string>{"corvane", "corvane://notification?chat=g%3Aa",
                                            "corvane://notifications"}));
  // With nothing dropped, nothing is printed.
  testing::internal::CaptureStderr();
  EXPECT_EQ(second_start_arguments({"corvane"}), std::vector<std::string>{"corvane"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace corvane::shell::lib
