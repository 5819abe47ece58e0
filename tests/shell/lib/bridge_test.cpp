// The call bridge's chain: the save dialog's step, the handlers that need no account, the
// diagnostics text, and the active core with its lock and the window title.
#include "shell/lib/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/diag.h"
#include "shell/lib/open_account.h"
#include "tests/shell/support/fake_host.h"
#include "tests/shell/support/fake_keychain.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::shell::lib {
namespace {

namespace fs = std::filesystem;
using app::Json;

class Bridge : public ::testing::Test {
 protected:
  test::TempDir dir;
  AppState state{dir.path()};
  test::FakeHost host;
  test::FakeKeychain keychain;
  Shell shell{host, state, keychain, nullptr};

  void SetUp() override {
    host.add_window("main");
    diag::clear_for_tests();
  }
  CoreHandle add(const std::string& folder, std::optional<std::string> handle = std::nullopt) {
    AccountEntry entry = open_account(dir / folder, keychain);
    if (handle) entry.core->lock()->client.emplace(test::offline_client(dir / folder, *handle));
    CoreHandle core = entry.core;
    state.accounts.lock()->push_back(std::move(entry));
    return core;
  }
  std::string error_of(std::string_view cmd, const Json& args = Json::object()) {
    const app::CommandResult r = call_command(shell, cmd, args);
    return r.ok() ? "(no error: " + r.value().dump() + ")" : r.error();
  }
};

TEST(SaveName, Sanitising) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x.txt", "_x.txt"},
      {".hidden", "hidden"},
      {"...", ""},
      {"report.pdf", "report.pdf"},
      {std::string("a\\b\0c", 5), "a_b_c"},
      {"./.x", "_.x"},
  };
  for (const auto& [given, expected] : cases)
    EXPECT_EQ(sanitize_save_name(given), expected) << given;
}

TEST_F(Bridge, ACancelledSaveDialogAnswersNullAndNeverReachesTheCore) {
  // With no account at all, reaching the core would answer "no account".
  host.answer_save_dialog(std::nullopt);
  const app::CommandResult r = call_command(shell, "save_file", {{"name", "../x.txt"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  call_command(shell, "save_file", {{"name", 7}});
  call_command(shell, "save_file", Json::object());
  EXPECT_EQ(host.dialog_names(), (std::vector<std::string>{"_x.txt", "file", "file"}));
}

TEST_F(Bridge, AChosenPathIsWhereTheCoreSaves) {
  add("ann", "ann.hs1.test");
  const Json args = {{"chat", "d:nobody"}, {"msg", "m"}, {"to", "/etc/passwd"}};
  // Without the dialog's answer the core refuses to pick a place itself.
  host.answer_save_dialog(std::nullopt);
  EXPECT_TRUE(call_command(shell, "save_file", args).value().is_null());
  host.answer_save_dialog(dir / "out.bin");
  const std::string e = error_of("save_file", args);
  EXPECT_NE(e, "choose where to save the file in the save dialog first");
  EXPECT_THAT(e, testing::Not(testing::HasSubstr("no error")));
  // The core took the target out whatever happened.
  EXPECT_FALSE((*state.accounts.lock())[0].core->lock()->save_target);
}

TEST_F(Bridge, DiagnosticsText) {
  diag::record("a line", 0);
  add("one");
  const app::CommandResult one = call_command(shell, "diagnostics", Json::object());
  ASSERT_TRUE(one.ok());
  EXPECT_THAT(one.value().get<std::string>(),
              testing::StartsWith("Corvane 0.1.1-rc.6 on linux x86_64 \u00b7 1 account\n\n"));
  EXPECT_THAT(one.value().get<std::string>(), testing::EndsWith(diag::dump()));
  add("two");
  add("three");
  EXPECT_THAT(call_command(shell, "diagnostics", Json::object()).value().get<std::string>(),
              testing::StartsWith("Corvane 0.1.1-rc.6 on linux x86_64 \u00b7 3 accounts\n\n"));
}

TEST_F(Bridge, TheActiveCoreAnswersAndRetitles) {
  EXPECT_EQ(error_of("me"), "no account");
  add("out");
  add("ann", "ann.hs1.test");
  EXPECT_TRUE(call_command(shell, "me", Json::object()).value().is_null());
  EXPECT_EQ(host.title("main"), "Corvane");
  *state.active.lock() = 1;
  EXPECT_EQ(error_of("no_such_method"), "unknown command \"no_such_method\"");
  EXPECT_EQ(host.title("main"), "Corvane") << "a failure leaves the title";
  const app::CommandResult me = call_command(shell, "me", Json::object());
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ(me.value()["handle"], "ann.hs1.test");
  EXPECT_EQ(host.title("main"), "Corvane - @ann.hs1.test");
  // The account commands come before the core.
  EXPECT_EQ(call_command(shell, "accounts", Json::object()).value().size(), 2u);
}

// The updater's commands come before the core, which doesn't know them; no account is needed.
// A plain-http address shows the check was made without anything leaving the machine.
TEST_F(Bridge, TheUpdateCommandsAreTheUpdatersOwn) {
  ::setenv("CORVANE_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json", 1);
  ::unsetenv("CORVANE_UPDATE_INSECURE");
  EXPECT_EQ(error_of("update_check"), "updates come over https only");
  EXPECT_TRUE(update_command(shell, "update_check", Json::object()));
  EXPECT_TRUE(update_command(shell, "update_install", Json::object()));
  ::unsetenv("CORVANE_UPDATE_ENDPOINT");
  EXPECT_FALSE(update_command(shell, "me", Json::object()));
  EXPECT_FALSE(update_command(shell, "relaunch", Json::object()));
  EXPECT_FALSE(host.exit_code());

  // A restart quits the way the tray's Quit does and asks the end of the run for a new start.
  const app::CommandResult restart = call_command(shell, "restart", Json::object());
  ASSERT_TRUE(restart.ok()) << restart.error();
  EXPECT_EQ(host.exit_code(), 0);
  EXPECT_TRUE(quitting());
  EXPECT_TRUE(restart_requested());
  EXPECT_EQ(host.relaunches(), 0) << "not while the program still runs";
  quitting() = false;
  restart_requested() = false;
}

TEST_F(Bridge, APoisonedCoreIsRefused) {
  CoreHandle ann = add("ann", "ann.hs1.test");
  try {
    auto lock = ann->lock();
    throw std::runtime_error("died");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of("me"), "poisoned lock: another task failed inside");
}

TEST_F(Bridge, AccountFreeCommandsDontWaitForABusyCore) {
  CoreHandle ann = add("ann", "ann.hs1.test");
  std::promise<void> locked, release;
  std::thread holder([&] {
    auto lock = ann->lock();
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // Each of these would hang here if it took the account's lock.
  EXPECT_EQ(error_of("link_preview"), "missing argument \"url\"");
  EXPECT_EQ(call_command(shell, "call_levels", Json::object()).value(),
            Json::parse(R"({"me": false, "people": [], "latency": {}})"));
  EXPECT_TRUE(call_command(shell, "diag_note", {{"text", "hello"}}).value().is_null());
  EXPECT_TRUE(call_command(shell, "diagnostics", Json::object()).ok());
  release.set_value();
  holder.join();
}

TEST_F(Bridge, SigningUpThroughTheBridgeTitlesTheWindow) {
  test::RunningServer server;
  add("new");
  EXPECT_EQ(host.title("main"), "Corvane");
  const app::CommandResult made =
      call_command(shell, "register", {{"server", server.url()}, {"name", "ann"}});
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string handle = made.value()["handle"];
  EXPECT_EQ(host.title("main"), "Corvane - @" + handle);
  // The profile landed in the account's own folder, under the key the keychain holds.
  EXPECT_TRUE(fs::exists(dir / "new" / "state.json"));
  EXPECT_TRUE(keychain.item((dir / "new").string()));
  std::ifstream state(dir / "new" / "state.json", std::ios::binary);
  std::string magic(4, '\0');
  state.read(magic.data(), 4);
  EXPECT_EQ(magic, "CVP1") << "stored encrypted";
}

}  // namespace
}  // namespace corvane::shell::lib
