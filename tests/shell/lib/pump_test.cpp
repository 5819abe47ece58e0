// The background pump against real test servers: accounts opened from their folders the way
// start-up opens them, registered through their own cores, and the pump's passes run one by
// one (the 40 ms loop itself isn't needed to see what a pass does).
#include "shell/lib/pump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/app/dispatch.h"
#include "core/diag.h"
#include "core/platform/clock.h"
#include "shell/lib/account_commands.h"
#include "shell/lib/bridge.h"
#include "shell/lib/open_account.h"
#include "tests/e2e/support/request_gate.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/shell/support/fake_host.h"
#include "tests/shell/support/fake_keychain.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::shell::lib {
namespace {

namespace fs = std::filesystem;
using app::Json;

Json ok(CoreHandle& core, std::string_view method, const Json& args = Json::object()) {
  auto lock = core->lock();
  const app::CommandResult r = app::dispatch(*lock, method, args);
  if (!r.ok()) throw std::runtime_error(std::string(method) + " failed: " + r.error());
  return r.value();
}

bool is_inbox_request(const test::StubRequest& r) {
  return r.target.find("/inbox") != std::string::npos &&
         r.target.find("/inbox/ack") == std::string::npos;
}

std::size_t inbox_requests(const test::ServerProxy& proxy) {
  std::size_t n = 0;
  for (const auto& r : proxy.requests()) n += is_inbox_request(r);
  return n;
}

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    diag::clear_for_tests();
    host.add_window("main");
  }

  test::RunningServer server;
  test::ServerProxy proxy{server};
  test::TempDir dir;
  AppState state{dir.path()};
  test::FakeHost host;
  test::FakeKeychain keychain;
  Shell shell{host, state, keychain, nullptr};

  // Opens a new profile folder as start-up does; with a name it is registered (through the
  // proxy, so the test sees its requests) and signed in.
  CoreHandle open(const std::string& folder, std::optional<std::string> name = std::nullopt) {
    AccountEntry entry = open_account(dir / folder, keychain);
    CoreHandle core = entry.core;
    state.accounts.lock()->push_back(std::move(entry));
    if (name) ok(core, "register", {{"server", proxy.url()}, {"name", *name}});
    return core;
  }
};

TEST_F(PumpTest, AnotherAccountsUpdatesArriveAsBackgroundWithItsIndexAndHandle) {
  CoreHandle ann = open("ann", "ann");
  CoreHandle bob = open("bob", "bob");
  const std::string bob_handle = ok(bob, "me")["handle"];
  ok(ann, "add", {{"code", ok(bob, "create_invite")}});

  Pump(shell).inbox_pass();
  const std::vector<test::Emitted> background = host.emitted("corvane://background");
  ASSERT_EQ(background.size(), 1u);
  EXPECT_EQ(background[0].payload["index"], 1);
  EXPECT_EQ(background[0].payload["handle"], bob_handle);
  const Json& updates = background[0].payload["updates"];
  ASSERT_TRUE(updates.is_array());
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates[0]["kind"], "contact-request") << updates.dump();
  EXPECT_THAT(updates[0]["handle"].get<std::string>(), testing::StartsWith("ann."));
  for (const test::Emitted& e : host.emitted("corvane://updates"))
    EXPECT_FALSE(e.payload.empty()) << "an empty list is never sent";

  // Now Bob is shown: his next updates come as "corvane://updates".
  *state.active.lock() = 1;
  ok(bob, "accept", {{"chat", "d:" + ok(ann, "me")["id"].get<std::string>()}});
  Pump(shell).inbox_pass();
  bool ann_heard = false;
  for (const test::Emitted& e : host.emitted("corvane://background"))
    if (e.payload["index"] == 0) ann_heard = true;
  EXPECT_TRUE(ann_heard) << "Ann, now in the background, hears of the acceptance";
}

TEST_F(PumpTest, AnAccountRemovedDuringAPassIsNeitherWrittenBackNorToldUnderAnotherIndex) {
  // The pass is held on the first account's inbox answer while one account is removed: the
  // last (the pass reaches it later), the middle one (the last moves into its index) or the
  // first (the removal waits for the pass to let go of it).
  struct Case {
    std::size_t removed;
  };
  for (const Case c : {Case{2}, Case{1}, Case{0}}) {
    SCOPED_TRACE("removing index " + std::to_string(c.removed));
    test::TempDir base;
    AppState state3{base.path()};
    test::FakeHost host3;
    host3.add_window("main");
    Shell shell3{host3, state3, keychain, nullptr};
    shell3.page_listens = true;
    std::vector<fs::path> folders;
    std::vector<std::string> handles;
    for (const char* first : {"ann", "bob", "cat"}) {
      // Handles are taken for good on the server: each case signs up its own.
      const std::string name = first + std::to_string(c.removed);
      folders.push_back(base / "accounts" / name);
      AccountEntry entry = open_account(folders.back(), keychain);
      CoreHandle core = entry.core;
      state3.accounts.lock()->push_back(std::move(entry));
      handles.push_back(ok(core, "register", {{"server", proxy.url()}, {"name", name}})["handle"]);
      // Something for the pass to tell of every account.
      core->lock()->client->alert("notice", "for " + name);
    }

    test::RequestGate gate(is_inbox_request);
    proxy.set_before([&](const test::StubRequest& r) { return gate.before(r); });
    std::thread pass([&] { Pump(shell3).inbox_pass(); });
    ASSERT_TRUE(gate.wait_held()) << "the pass never asked for an inbox";
    std::optional<app::CommandResult> removal;
    std::thread remover([&] {
      removal = account_command(shell3, "remove_account", Json{{"index", c.removed}});
    });
    if (c.removed != 0) {
      remover.join();  // it needs nothing the held pass has
    } else {
      // The entry leaves the list before the removal waits for the held core.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (state3.accounts.lock()->size() == 3 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(state3.accounts.lock()->size(), 2u);
    }
    gate.release();
    pass.join();
    if (remover.joinable()) remover.join();
    proxy.set_before(nullptr);

    ASSERT_TRUE(removal && removal->ok()) << (removal ? removal->error() : "no answer");
    EXPECT_FALSE(fs::exists(folders[c.removed])) << "the removed account was written back";
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(base.path()))
      EXPECT_FALSE(e.path().string().starts_with(folders[c.removed].string())) << e.path();

    // Every account still listed is told under the index it has now, with its own handle,
    // and the removed one isn't told at all.
    std::vector<std::string> remaining = handles;
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(c.removed));
    const std::size_t active = active_index(state3);
    for (const std::string& handle : remaining) {
      bool told = false;
      for (const test::Emitted& e : host3.emitted())
        told = told || e.payload.dump().find("for " + handle.substr(0, 4)) != std::string::npos;
      EXPECT_TRUE(told) << handle << " was never told of";
    }
    for (const test::Emitted& e : host3.emitted()) {
      EXPECT_EQ(e.payload.dump().find("for " + handles[c.removed].substr(0, 4)), std::string::npos)
          << e.event << " " << e.payload.dump();
      if (e.event == "corvane://updates") {
        EXPECT_THAT(e.payload.dump(), testing::HasSubstr("for " + remaining[active].substr(0, 4)));
      } else if (e.event == "corvane://background") {
        const std::size_t index = e.payload["index"].get<std::size_t>();
        if (index >= remaining.size()) {
          ADD_FAILURE() << "told under an index no account has: " << e.payload.dump();
          continue;
        }
        EXPECT_EQ(e.payload["handle"], remaining[index]);
        EXPECT_THAT(e.payload["updates"].dump(),
                    testing::HasSubstr("for " + remaining[index].substr(0, 4)));
      }
    }
  }
}

TEST_F(PumpTest, TheActiveAccountsFailureIsShownAndAnothersOnlyLogged) {
  CoreHandle ann = open("ann", "ann");
  CoreHandle bob = open("bob", "bob");
  proxy.set_before([](const test::StubRequest& r) -> std::optional<test::StubResponse> {
    if (is_inbox_request(r)) return test::no_answer();
    return std::nullopt;
  });
  testing::internal::CaptureStderr();
  Pump(shell).inbox_pass();
  testing::internal::GetCapturedStderr();
  const std::string log = diag::dump();
  EXPECT_THAT(log, testing::HasSubstr("sync failed for account 1 (shown): "));
  EXPECT_THAT(log, testing::HasSubstr("sync failed for account 2: "));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("account 2 (shown)")));
  const std::vector<test::Emitted> offline = host.emitted("corvane://offline");
  ASSERT_EQ(offline.size(), 1u) << "only the active account's failure reaches the page";
  ASSERT_TRUE(offline[0].payload.is_string());
  EXPECT_FALSE(offline[0].payload.get<std::string>().empty());
  EXPECT_TRUE(host.emitted("corvane://updates").empty());
}

TEST_F(PumpTest, BackOnlineIsToldOnceAfterAFailureAndNeverWithoutOne) {
  // Each case is a run of passes of the active account; "x" fails its inbox request, "o"
  // succeeds, "s" succeeds with the live stream open (the server is back by the stream, so
  // the pass makes no request at all). The page hears "corvane://online" once per turn from
  // failing to working.
  struct Case {
    std::string passes;
    std::size_t online;
  };
  const std::vector<Case> cases = {
      {"ooo", 0}, {"xooo", 1}, {"xxxo", 1}, {"xoxo", 2}, {"xsss", 1}, {"oxxx", 0},
  };
  CoreHandle ann = open("ann", "ann");
  bool down = false;
  proxy.set_before([&](const test::StubRequest& r) -> std::optional<test::StubResponse> {
    if (down && is_inbox_request(r)) return test::no_answer();
    return std::nullopt;
  });
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE("passes " + c.passes);
    ann->lock()->inbox_failing = false;
    const std::size_t before = host.emitted("corvane://online").size();
    const std::size_t offline_before = host.emitted("corvane://offline").size();
    for (const char pass : c.passes) {
      down = pass == 'x';
      ok(ann, "stream_state", {{"open", pass == 's'}});
      Pump(shell).inbox_pass();
    }
    EXPECT_EQ(host.emitted("corvane://online").size() - before, c.online);
    EXPECT_EQ(host.emitted("corvane://offline").size() - offline_before,
              static_cast<std::size_t>(std::count(c.passes.begin(), c.passes.end(), 'x')));
  }
  down = false;
  ok(ann, "stream_state", {{"open", false}});

  // The recovery is told before what the working pass found, so the page's notice is gone
  // when the updates arrive; an account in the background is never told of.
  CoreHandle bob = open("bob", "bob");
  down = true;
  Pump(shell).inbox_pass();
  down = false;
  ann->lock()->client->alert("notice", "after the outage");
  const std::size_t seen = host.emitted().size();
  Pump(shell).inbox_pass();
  testing::internal::GetCapturedStderr();
  const std::vector<test::Emitted> all = host.emitted();
  std::vector<std::string> events;
  for (std::size_t i = seen; i < all.size(); ++i) events.push_back(all[i].event);
  EXPECT_THAT(events, testing::ElementsAre("corvane://online", "corvane://updates"));
  EXPECT_TRUE(all[seen].payload.is_null());
  EXPECT_FALSE(bob->lock()->inbox_failing) << "the background account recovered as well";
}

TEST_F(PumpTest, AnOpenStreamFetchesNothingYetQueuedUpdatesArrive) {
  CoreHandle ann = open("ann", "ann");
  ok(ann, "stream_state", {{"open", true}});
  ann->lock()->client->alert("notice", "queued by a command");
  const std::size_t before = inbox_requests(proxy);
  Pump(shell).inbox_pass();
  EXPECT_EQ(inbox_requests(proxy), before) << "the stream brings the items";
  const std::vector<test::Emitted> updates = host.emitted("corvane://updates");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(
      updates[0].payload,
      Json::parse(R"([{"kind":"account-alert","level":"notice","text":"queued by a command"}])"));

  // Closed again, the pass fetches.
  ok(ann, "stream_state", {{"open", false}});
  Pump(shell).inbox_pass();
  EXPECT_EQ(inbox_requests(proxy), before + 1);
}

TEST_F(PumpTest, SignedOutAndPoisonedAccountsAreSkipped) {
  CoreHandle out = open("out");
  CoreHandle broken = open("broken", "bro");
  CoreHandle cat = open("cat", "cat");
  try {
    auto lock = broken->lock();
    throw std::runtime_error("a command died inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(broken->lock().poisoned());
  cat->lock()->client->alert("notice", "for cat");
  const std::size_t before = inbox_requests(proxy);
  Pump pump(shell);
  pump.first_pass();
  pump.call_tick();
  pump.inbox_pass();
  EXPECT_EQ(inbox_requests(proxy), before + 1) << "only cat's inbox is fetched";
  const std::vector<test::Emitted> all = host.emitted();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].event, "corvane://background");
  EXPECT_EQ(all[0].payload["index"], 2);
}

TEST_F(PumpTest, AnUnencryptedProfileIsToldWithItsFirstUpdatesOnly) {
  keychain.set_unusable("no secret service");
  testing::internal::CaptureStderr();
  CoreHandle ann = open("ann", "ann");
  open("later");  // signed out: told as well
  testing::internal::GetCapturedStderr();
  const Json alert = {{"kind", "account-alert"}, {"level", "alarm"}, {"text", unencrypted_alert}};

  // Before the page has asked anything but `me`, it may not listen yet: the alerts wait.
  EXPECT_TRUE(call_bridge(shell, "me", Json::object()).ok());
  Pump(shell).inbox_pass();
  EXPECT_TRUE(host.emitted().empty()) << "told before the page listens";
  EXPECT_TRUE(call_bridge(shell, "chats", Json::object()).ok());

  Pump(shell).inbox_pass();
  const std::vector<test::Emitted> shown = host.emitted("corvane://updates");
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_FALSE(shown[0].payload.empty());
  EXPECT_EQ(shown[0].payload[0], alert);
  const std::vector<test::Emitted> background = host.emitted("corvane://background");
  ASSERT_EQ(background.size(), 1u);
  EXPECT_EQ(background[0].payload["index"], 1);
  EXPECT_EQ(background[0].payload["handle"], "");
  EXPECT_EQ(background[0].payload["updates"], Json::array({alert}));

  Pump(shell).inbox_pass();
  std::size_t alerts = 0;
  for (const test::Emitted& e : host.emitted())
    alerts += e.payload.dump().find("stored unencrypted") != std::string::npos;
  EXPECT_EQ(alerts, 2u) << "each account is told once";
}

TEST_F(PumpTest, TheInboxPassRunsOnceThreeSecondsHavePassed) {
  open("ann", "ann");
  Pump pump(shell);
  const Pump::Clock::time_point t0{};
  pump.start(t0);
  const std::size_t before = inbox_requests(proxy);
  pump.tick(t0 + std::chrono::milliseconds(40));
  pump.tick(t0 + std::chrono::milliseconds(2999));
  EXPECT_EQ(inbox_requests(proxy), before);
  pump.tick(t0 + std::chrono::seconds(3));
  EXPECT_EQ(inbox_requests(proxy), before + 1);
  pump.tick(t0 + std::chrono::milliseconds(5999));
  EXPECT_EQ(inbox_requests(proxy), before + 1);
  pump.tick(t0 + std::chrono::seconds(6));
  EXPECT_EQ(inbox_requests(proxy), before + 2);
}

TEST_F(PumpTest, QueuedCallUpdatesGetATickIdleAccountsDont) {
  CoreHandle ann = open("ann", "ann");
  Pump pump(shell);
  pump.call_tick();
  EXPECT_TRUE(host.emitted().empty());
  ann->lock()->client->call_updates.push_back(client::event::Call{"d:x", "ringing"});
  pump.call_tick();
  const std::vector<test::Emitted> updates = host.emitted("corvane://updates");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].payload[0]["kind"], "call");
  pump.call_tick();
  EXPECT_EQ(host.emitted().size(), 1u) << "the queue was taken";
}

// A command may hold an account's core for seconds (a sync, a backup); the call tick must not
// wait behind it, or a call's signalling would stall for as long.
TEST_F(PumpTest, ACallTickSkipsAnAccountWhoseCoreACommandHoldsAndComesBackAfter) {
  CoreHandle ann = open("ann", "ann");
  CoreHandle bob = open("bob", "bob");
  Pump pump(shell);
  for (const CoreHandle& core : {ann, bob})
    core->lock()->client->call_updates.push_back(client::event::Call{"d:x", "ringing"});
  {
    auto held = ann->lock();  // the long command
    std::thread tick([&] { pump.call_tick(); });
    tick.join();  // ends while the core is still held: the tick didn't wait
    EXPECT_EQ(pump.skipped_call_ticks(), 1u);
    EXPECT_EQ(held->client->call_updates.size(), 1u) << "the held account was touched";
  }
  const std::vector<test::Emitted> during = host.emitted("corvane://background");
  ASSERT_EQ(during.size(), 1u) << "the other account had to wait for the held one";
  EXPECT_EQ(during[0].payload["handle"], bob->lock()->client->handle);

  pump.call_tick();
  EXPECT_EQ(host.emitted("corvane://updates").size(), 1u) << "the skipped round came back";
  EXPECT_EQ(pump.skipped_call_ticks(), 1u);
}

}  // namespace
}  // namespace corvane::shell::lib
