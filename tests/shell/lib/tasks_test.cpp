// The end of the program against work still running: a command that a slow server holds
// between its request and its save, sent through the real router and bridge to a real test
// server behind a proxy that keeps the answer back until the quit has begun.
#include "shell/lib/tasks.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/app/dispatch.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "shell/lib/open_account.h"
#include "shell/lib/router.h"
#include "tests/e2e/support/request_gate.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/shell/support/fake_host.h"
#include "tests/shell/support/fake_keychain.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::shell::lib {
namespace {

using app::Json;

struct QuittingReset {
  ~QuittingReset() { quitting() = false; }
};

TEST(Quit, WaitsForACommandBetweenItsRequestAndItsSaveAndStartsNoOther) {
  platform::set_clock_offset(0);
  test::RunningServer server;
  test::ServerProxy proxy{server};
  test::TempDir dir;
  AppState state{dir.path()};
  test::FakeHost host;
  host.add_window("main");
  test::FakeKeychain keychain;
  Shell shell{host, state, keychain, nullptr};
  AccountEntry entry = open_account(dir / "accounts" / "ann", keychain);
  const CoreHandle core = entry.core;
  state.accounts.lock()->push_back(std::move(entry));
  {
    auto lock = core->lock();
    ASSERT_TRUE(app::dispatch(*lock, "register", {{"server", proxy.url()}, {"name", "ann"}}).ok());
  }

  test::RequestGate gate(
      [](const test::StubRequest& r) { return r.target.find("/presence") != std::string::npos; });
  proxy.set_before([&](const test::StubRequest& r) { return gate.before(r); });
  std::promise<app::CommandResult> answered;
  invoke_handler(shell, "main", "call",
                 Json{{"cmd", "set_presence"}, {"args", {{"state", "away"}, {"status", "lunch"}}}}
                     .dump(),
                 [&](app::CommandResult r) { answered.set_value(std::move(r)); });
  ASSERT_TRUE(gate.wait_held()) << "the command never reached the server";

  QuittingReset reset;
  testing::internal::CaptureStderr();
  std::future<std::size_t> quit = std::async(std::launch::async, [] {
    return quit_and_wait(std::chrono::minutes(5));
  });
  // The flag is set before the quit waits: a command sent from now on never starts.
  while (!quitting().load()) std::this_thread::yield();
  bool late_answered = false;
  invoke_handler(shell, "main", "call", R"({"cmd":"drafts","args":{}})",
                 [&](app::CommandResult) { late_answered = true; });
  gate.release();

  EXPECT_EQ(quit.get(), 0u) << "the quit gave up on the running command";
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("waiting for 1 unfinished task before quitting"), std::string::npos) << said;
  // The quit came back only once the answer was saved.
  const client::Client saved = client::store::load_profile(dir / "accounts" / "ann");
  EXPECT_EQ(saved.presence.state, "away");
  EXPECT_EQ(saved.presence.status, "lunch");
  const app::CommandResult result = answered.get_future().get();
  EXPECT_TRUE(result.ok()) << result.error();

  wait_for_tasks();
  EXPECT_FALSE(late_answered) << "a command sent after the quit ran";
  proxy.set_before(nullptr);
}

}  // namespace
}  // namespace corvane::shell::lib
