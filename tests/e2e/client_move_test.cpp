// Moving an account between two homeservers that are peers of each other: Ann leaves hs1 for
// hs2 and her contacts on both servers and her group go on talking with her; and a move
// stopped dead at each step ends, at the next sign-in, either finished or as if it never began.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <tuple>

#include "core/client/backup/account_data_write.h"
#include "core/client/backup/data_sync.h"
#include "core/client/backup/history_backup.h"
#include "core/client/chains.h"
#include "core/client/content/content.h"
#include "core/client/devices/recover.h"
#include "core/client/moving/finish.h"
#include "core/client/moving/move.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_chat.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using test::bodies;
using test::has_note;

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Where an account's handle leads on a server, as anyone can ask; none when it doesn't resolve.
std::optional<std::string> resolved(const test::RunningServer& server, const std::string& handle) {
  api::ApiClient api(server.url(), server.client_base());
  try {
    return json::get_text(api.request("GET", "resolve/" + handle), "id");
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The home the account's chain names, as a server serves it.
std::string home_on(const test::RunningServer& server, const std::string& id) {
  api::ApiClient api(server.url(), server.client_base());
  const JsonValue answer = api.request("GET", "chain/" + id + "?home=");
  return read_served_chain(json::get_array(answer, "entries")).steps.back().state.home;
}

// Two homeservers that know each other.
class TwoServers : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }

  std::uint16_t port1 = test::RunningServer::free_port();
  std::uint16_t port2 = test::RunningServer::free_port();
  test::RunningServer hs2{{"--listen", "127.0.0.1:" + std::to_string(port2), "--name", "hs2.test",
                           "--peer", "hs1.test=http://127.0.0.1:" + std::to_string(port1)}};
  test::RunningServer hs1{{"--listen", "127.0.0.1:" + std::to_string(port1), "--name", "hs1.test",
                           "--peer", "hs2.test=" + hs2.url()}};
  test::TempDir dir;
};

// Ann on hs1 has Bob (hs1) and Cat (hs2) as contacts and a group with each. After her move
// every chat tells her, her new handle leads to her on hs2 and her old one nowhere, and
// messages go both ways in every chat through the ordinary inbox passes.
TEST_F(TwoServers, AMovedAccountKeepsItsContactsAndGroups) {
  Registration ann = register_account(dir / "ann", hs1.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", hs1.url(), "bob", std::nullopt);
  Registration cat = register_account(dir / "cat", hs2.url(), "cat", std::nullopt);
  test::become_contacts(bob.client, ann.client);
  test::become_contacts(cat.client, ann.client);
  const std::string with_bob = test::group_key(test::make_group_chat(ann.client, {&bob.client}));
  const std::string with_cat = test::group_key(test::make_group_chat(ann.client, {&cat.client}));

  backup::set_nickname(ann.client, bob.id, "Bobby");
  backup::enable_backup(ann.client, "quartz lantern orbit meadow violet tundra");

  moving::move_account(ann.client, hs2.url(), "ann", std::nullopt);

  EXPECT_EQ(ann.client.server, "hs2.test");
  EXPECT_EQ(ann.client.handle, "ann.hs2.test");
  // The wrapped keys, the account data and a fresh backup are on the new home.
  std::vector<std::string> vias;
  const JsonValue keys = ann.client.api.request("GET", "account/keys");
  for (const auto& item : json::get_array(keys, "items"))
    vias.push_back(json::get_text(item, "via"));
  std::sort(vias.begin(), vias.end());
  EXPECT_EQ(vias, (std::vector<std::string>{"passphrase", "recovery"}));
  const auto segments = backup::list_segments(ann.client);
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments[0], (backup::SegmentInfo{0, true}));
  EXPECT_EQ(ann.client.account.backup, (backup::BackupPointer{ann.client.device_key, 0}));
  {
    Client reader = store::load_profile(ann.client.folder);
    reader.account = {};
    reader.account_version = 0;
    backup::fetch_account_data(reader);
    EXPECT_EQ(reader.account.nicknames[bob.id], "Bobby");
  }
  EXPECT_FALSE(ann.client.pending_move);
  EXPECT_EQ(ann.client.chats.size(), 4u);
  for (const auto& [key, chat] : ann.client.chats)
    EXPECT_TRUE(has_note(ann.client, key, "You moved to hs2.test.")) << key;
  EXPECT_EQ(resolved(hs2, "ann.hs2.test"), ann.id);
  EXPECT_EQ(resolved(hs1, "ann.hs2.test"), ann.id);
  EXPECT_EQ(resolved(hs1, "ann.hs1.test"), std::nullopt);
  EXPECT_EQ(home_on(hs1, ann.id), "hs2.test");

  // Each conversation: Ann's chat key, the other's client and their chat key.
  const std::vector<std::tuple<std::string, Client*, std::string>> talks = {
      {"d:" + bob.id, &bob.client, "d:" + ann.id},
      {"d:" + cat.id, &cat.client, "d:" + ann.id},
      {with_bob, &bob.client, with_bob},
      {with_cat, &cat.client, with_cat},
  };
  const std::vector<Client*> everyone{&ann.client, &bob.client, &cat.client};
  for (const auto& [mine, other, theirs] : talks)
    content::send_text(ann.client, mine, "from ann in " + mine);
  test::sync_until_quiet(everyone);
  for (const auto& [mine, other, theirs] : talks) {
    EXPECT_TRUE(contains(bodies(*other, theirs), "from ann in " + mine)) << mine;
    content::send_text(*other, theirs, "to ann in " + mine);
  }
  test::sync_until_quiet(everyone);
  for (const auto& [mine, other, theirs] : talks)
    EXPECT_TRUE(contains(bodies(ann.client, mine), "to ann in " + mine)) << mine;

  // The move is written down: a restart signs in at the new home.
  Client again = store::load_profile(ann.client.folder);
  resume_session(again);
  EXPECT_EQ(again.server, "hs2.test");
  EXPECT_FALSE(again.pending_move);
}

// Ann loses her only device, recovers the account with her words on a new one, and moves it
// from there: her contact's next message reaches the recovered device at its new home.
TEST_F(TwoServers, AMoveFromARecoveredDeviceKeepsItsContacts) {
  Registration ann = register_account(dir / "ann", hs1.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", hs2.url(), "bob", std::nullopt);
  test::become_contacts(bob.client, ann.client);
  const std::string mine = "d:" + bob.id, theirs = "d:" + ann.id;
  backup::enable_backup(ann.client, "quartz lantern orbit meadow violet tundra");
  content::send_text(ann.client, mine, "before");
  test::sync_until_quiet({&ann.client, &bob.client});

  Client back = devices::recover(dir / "ann-new", hs1.url(), "ann.hs1.test", ann.recovery_words);
  test::sync_until_quiet({&bob.client, &back});
  content::send_text(bob.client, theirs, "welcome back");
  test::sync_until_quiet({&bob.client, &back});
  ASSERT_EQ(bodies(back, mine).back(), "welcome back");

  moving::move_account(back, hs2.url(), "ann", std::nullopt);
  EXPECT_EQ(back.handle, "ann.hs2.test");
  test::sync_until_quiet({&bob.client, &back});
  content::send_text(bob.client, theirs, "found you");
  test::sync_until_quiet({&bob.client, &back});
  EXPECT_EQ(bodies(back, mine).back(), "found you");
  content::send_text(back, mine, "same me");
  test::sync_until_quiet({&bob.client, &back});
  EXPECT_EQ(bodies(bob.client, theirs).back(), "same me");
}

// ---- A move stopped dead --------------------------------------------------------------------

// Holds one request at a proxy until the test lets it go: the point where the moving process
// is stopped. `after` holds it once the server has handled it, so only its answer is lost.
class Gate {
 public:
  Gate(test::ServerProxy& proxy, std::function<bool(const test::StubRequest&)> match, bool after)
      : proxy_(proxy) {
    auto hold = [this, match](const test::StubRequest& r) -> std::optional<test::StubResponse> {
      if (!match(r)) return std::nullopt;
      std::unique_lock lock(mutex_);
      if (reached_) return std::nullopt;
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      return test::no_answer();
    };
    if (after)
      proxy.set_after(
          [hold](const test::StubRequest& r, const test::StubResponse&) { return hold(r); });
    else
      proxy.set_before(hold);
  }
  ~Gate() { release(); }

  // Waits until the request arrives or the child process ends; answers whether it arrived.
  bool wait_for(pid_t child) {
    std::unique_lock lock(mutex_);
    while (!reached_) {
      // Checking on the child between waits is what keeps a child that never gets here from
      // hanging the test; how long each wait lasts doesn't matter.
      if (changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return reached_; }))
        break;
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) return false;
    }
    return true;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    proxy_.set_before(nullptr);
    proxy_.set_after(nullptr);
  }

 private:
  test::ServerProxy& proxy_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

std::string api_path(const test::StubRequest& r) {
  const std::size_t at = r.target.find("/client/v1/");
  return at == std::string::npos ? r.target : r.target.substr(at + 11);
}

bool is_check(const test::StubRequest& r) {
  try {
    const JsonValue body = json::parse(std::string_view(r.body));
    const JsonValue* check = json::get(body, "check");
    return check && check->as_bool() && *check->as_bool();
  } catch (const Error&) {
    return false;
  }
}

// Ann's device runs the move in a child process, which is killed when the move reaches the
// step; the next sign-in from the saved profile finishes the move or finds none under way.
TEST_F(TwoServers, AMoveStoppedAtAnyStepIsFinishedOrUndoneAtTheNextSignIn) {
  test::ServerProxy to_hs1(hs1), to_hs2(hs2);
  struct Case {
    std::string name;
    bool at_hs2;  // whose proxy holds the request
    std::string method, path;
    std::optional<bool> check;  // for "register": the check or the real one
    bool after;                 // the server has handled it; only the answer is lost
    bool finished;
  };
  const std::vector<Case> cases = {
      {"reading the old home's keys", false, "GET", "account/keys", {}, false, false},
      {"asking the new home to check", true, "POST", "register", true, false, false},
      {"appending the move entry", false, "POST", "chain/append", {}, false, false},
      {"after the old home took the entry", false, "POST", "chain/append", {}, true, true},
      {"registering at the new home", true, "POST", "register", false, false, true},
      {"after the new home took the account", true, "POST", "register", false, true, true},
      {"signing in at the new home", true, "POST", "auth/challenge", {}, false, true},
      {"uploading key packages there", true, "POST", "keypackages/upload", {}, false, true},
      {"carrying the wrapped keys over", true, "POST", "account/keys", {}, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "ann" + std::to_string(n), bob_name = "bob" + std::to_string(n);
    ++n;
    Registration ann = register_account(dir / name, to_hs1.url(), name, std::nullopt);
    Registration bob = register_account(dir / bob_name, hs1.url(), bob_name, std::nullopt);
    test::become_contacts(bob.client, ann.client);
    const std::string chat = "d:" + bob.id;
    store::save_profile(ann.client);
    const fs::path folder = ann.client.folder;

    Gate gate(
        c.at_hs2 ? to_hs2 : to_hs1,
        [&](const test::StubRequest& r) {
          return r.method == c.method && api_path(r) == c.path &&
                 (!c.check || is_check(r) == *c.check);
        },
        c.after);
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        Client moving = store::load_profile(folder);
        moving::move_account(moving, to_hs2.url(), name, std::nullopt);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child: %s\n", e.what());
      }
      ::_exit(0);
    }
    const bool reached = gate.wait_for(child);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    gate.release();
    ASSERT_TRUE(reached) << "the move ended before that step";

    Client again = store::load_profile(folder);
    resume_session(again);
    EXPECT_FALSE(again.pending_move);
    EXPECT_FALSE(store::load_profile(folder).pending_move);
    const std::string moved_handle = name + ".hs2.test";
    if (c.finished) {
      EXPECT_EQ(again.server, "hs2.test");
      EXPECT_EQ(again.handle, moved_handle);
      EXPECT_EQ(home_on(hs1, ann.id), "hs2.test");
      EXPECT_EQ(resolved(hs2, moved_handle), ann.id);
      EXPECT_TRUE(has_note(again, chat, "You moved to hs2.test."));
    } else {
      EXPECT_EQ(again.server, "hs1.test");
      EXPECT_EQ(home_on(hs1, ann.id), "hs1.test");
      EXPECT_EQ(resolved(hs2, moved_handle), std::nullopt);
      EXPECT_FALSE(has_note(again, chat, "You moved to hs2.test."));
      // Nothing is left half way: the move can simply be made again.
      moving::move_account(again, to_hs2.url(), name, std::nullopt);
      EXPECT_EQ(again.server, "hs2.test");
    }
    // Either way Bob reaches Ann where she now is.
    content::send_text(bob.client, "d:" + ann.id, "still there?");
    test::sync_until_quiet({&bob.client, &again});
    EXPECT_TRUE(contains(bodies(again, chat), "still there?"));
  }
}

}  // namespace
}  // namespace corvane::client
