// Registration, sign-in, key packages and peer chains against a real test server.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "core/client/chains.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/diag.h"
#include "core/platform/clock.h"
#include "core/platform/files.h"
#include "crypto/random.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

// Reads the events without draining them, so alerts pile up over a client's life. A test that
// wants only the new ones must clear `client.events` first, as the clock test does.
std::vector<std::string> alert_texts(const Client& client) {
  std::vector<std::string> texts;
  for (const auto& e : client.events)
    if (auto* alert = std::get_if<event::AccountAlert>(&e)) texts.push_back(alert->text);
  return texts;
}

using test::error_of;

// Runs `f` in a child process and answers whether it returned true: a profile opened there
// owes nothing to this process's memory.
bool in_fresh_process(const std::function<bool()>& f) {
  // The child works on a copy of this process's memory, so what it does shows here only through
  // the profile on disk, the server and its exit status. A failed EXPECT inside `f` would be lost
  // with the child, which is why `f` has to answer with a bool.
  const pid_t child = ::fork();
  if (child == 0) {
    bool ok = false;
    try {
      ok = f();
    } catch (const std::exception& e) {
      // An exception leaves `ok` false, so the child exits with 1. It leaves through `_exit`,
      // which skips destructors and exit handlers; otherwise the child could tear down the server
      // and temp folder that the parent still uses.
      std::fprintf(stderr, "child: %s\n", e.what());
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal has no exit code and counts as false, the same as a nonzero exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How many wraps of each kind the account has on its server.
std::vector<std::string> wrap_kinds(Client& client) {
  // Keeps one entry per item, repeats included, so comparing with {"recovery"} also proves that
  // there is exactly one wrap.
  std::vector<std::string> kinds;
  const JsonValue answer = client.api.request("GET", "account/keys");
  for (const auto& item : json::get_array(answer, "items"))
    kinds.push_back(json::get_text(item, "via"));
  return kinds;
}

// The key packages another account's claim finds for `id`.
std::size_t claimable_packages(Client& claimer, const std::string& id) {
  JsonValue body = JsonValue::object();
  body.set("id", id);
  const auto answer = claimer.api.request("POST", "keypackages/claim", body);
  std::size_t good = 0;
  for (const auto& p : json::get_array(answer, "packages")) {
    const auto member = mls::check_key_package(claimer.mls, json::get_bytes(p, "kp"));
    // A package counts only if its credential names the account that was asked for; one made for
    // another identity is left out of the number.
    if (member.identity_id == id) ++good;
  }
  return good;
}

class SignIn : public ::testing::Test {
 protected:
  // The clock offset belongs to the whole process, so it is reset on both sides of each test: a
  // skew learned in one would otherwise shift the times in the next.
  void SetUp() override { platform::set_clock_offset(0); }
  void TearDown() override { platform::set_clock_offset(0); }

  // The name serves as both the folder and the account name, so calling this twice with one name
  // meets the same folder. An empty `url` means the fixture's own server.
  Registration make(std::string_view name, std::string url = "") {
    return register_account(dir / std::string(name), url.empty() ? server.url() : url, name,
                            std::nullopt);
  }

  test::RunningServer server{{"--name", "hs1.test"}};
  test::TempDir dir;
};

TEST_F(SignIn, RegisterUploadAndReloadInAFreshProcess) {
  Registration alice = make("alice", server.url() + "///");
  EXPECT_TRUE(identity::is_identity_id(alice.id));
  EXPECT_EQ(alice.handle, "alice.hs1.test");
  EXPECT_EQ(alice.client.api.server(), server.url()) << "every trailing / is dropped";
  // Eleven spaces between words make twelve recovery words.
  EXPECT_EQ(std::count(alice.recovery_words.begin(), alice.recovery_words.end(), ' '), 11);
  EXPECT_TRUE(alert_texts(alice.client).empty());
  EXPECT_FALSE(alice.client.needs_key_packages);
  EXPECT_FALSE(alice.client.pending_recovery_wrap);
  ASSERT_TRUE(alice.client.account_key);
  EXPECT_EQ(wrap_kinds(alice.client), std::vector<std::string>{"recovery"});

  Registration bob = make("bob");
  EXPECT_EQ(claimable_packages(bob.client, alice.id), 1u);

  const fs::path folder = dir / "alice";
  EXPECT_TRUE(in_fresh_process([&] {
    Client again = store::load_profile(folder);
    // The old token has to be read before `resume_session`, since a changed token is the proof
    // that a new sign-in took place.
    const auto old_token = again.api.token();
    resume_session(again);
    return again.id == alice.id && again.handle == "alice.hs1.test" &&
           again.api.token() != old_token && again.account_key.has_value() &&
           !wrap_kinds(again).empty();
  }));

  EXPECT_NE(error_of([&] { make("alice"); }).find("already holds an identity"), std::string::npos);
}

TEST_F(SignIn, SecondClientFetchesTheFirstOnesChain) {
  Registration alice = make("alice");
  Registration bob = make("bob");
  const PeerChain chain = fetch_peer_chain(bob.client, alice.id, "", false);
  EXPECT_EQ(chain.state.id, alice.id);
  EXPECT_EQ(chain.state.handle, "alice.hs1.test");
  EXPECT_EQ(chain.state.home, "hs1.test");
  ASSERT_EQ(chain.state.devices.size(), 1u);
  EXPECT_EQ(chain.state.devices.begin()->first, alice.client.device_key);
  EXPECT_EQ(bob.client.chains.at(alice.id).size(), 1u);
  EXPECT_EQ(handle_of(bob.client, alice.id), "alice.hs1.test");
  EXPECT_EQ(bob.client.chain_homes.at(alice.id), "hs1.test");

  // Fetching again changes nothing and raises nothing.
  fetch_peer_chain(bob.client, alice.id, "hs1.test", true);
  EXPECT_TRUE(alert_texts(bob.client).empty());

  // Each refused value would change the path or the query if it were pasted into a request: `../`
  // climbs out of the folder and `&fresh=1` adds a parameter.
  struct Case {
    std::string id, home, error;
  } refused[] = {
      {"qd:../../admin/clock", "", "isn't an identity ID"},
      {alice.id, "hs1.test&fresh=1", "isn't a server name"},
      {alice.id, "hs1.test/../x", "isn't a server name"},
  };
  for (const auto& c : refused)
    EXPECT_NE(error_of([&] { fetch_peer_chain(bob.client, c.id, c.home, false); }).find(c.error),
              std::string::npos)
        << c.id << " " << c.home;
}

TEST_F(SignIn, SkewedServerClockIsCorrectedAndNoticedOnce) {
  // The skew is in seconds and puts the server ahead: 1000 / 60 is 16.7, which the log and the
  // alert below round to 17 minutes.
  ASSERT_EQ(server
                .admin("clock",
                       [] {
                         JsonValue b = JsonValue::object();
                         b.set("skew", 1000);
                         return b;
                       }())
                .first,
            200);
  // The genesis is refused once for its time; the retry carries the corrected time.
  diag::clear_for_tests();
  Registration alice = make("alice");
  // The two seconds of slack cover the time that passes between the server's answer and this
  // check.
  EXPECT_NEAR(static_cast<double>(platform::clock_offset()), 1000.0, 2.0);
  // The correction is in the diagnostics log (the sign-in that follows logs only a change).
  const std::string logged = diag::dump();
  EXPECT_NE(logged.find("clock: a clock-skew refusal puts this device's clock 17 minutes behind "
                        "its own; using an offset of "),
            std::string::npos)
      << logged;
  const auto texts = alert_texts(alice.client);
  // Registration meets the skew both when the genesis is refused and in the sign-in after it, yet
  // only one alert may come of it.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            "Your computer's clock is 17 minutes behind your homeserver's (hs1.test). Corvane uses "
            "the server's time, so it keeps working, but other apps may not: set the date and "
            "time in your system settings.");
  // Without this the first alert would still be in the list and hide whether the second sign-in
  // raised one.
  alice.client.events.clear();
  sign_in(alice.client);
  EXPECT_TRUE(alert_texts(alice.client).empty()) << "the same skew is told once";
  EXPECT_EQ(wrap_kinds(alice.client), std::vector<std::string>{"recovery"});
}

TEST_F(SignIn, RegistrationThatFailsLaterKeepsTheAccountAndFinishesAtNextSignIn) {
  test::ServerProxy proxy(server);
  std::atomic<bool> refuse_sign_in{true};
  proxy.set_before([&](const test::StubRequest& r) -> std::optional<test::StubResponse> {
    // Only the challenge is refused, so the account itself gets created and the failure falls in
    // the sign-in after it. Other requests get nullopt and go on to the real server.
    if (refuse_sign_in && r.target.find("auth/challenge") != std::string::npos)
      return test::StubResponse{
          503, R"({"error":"unavailable","msg":"try later"})", {}, std::nullopt};
    return std::nullopt;
  });
  Registration alice = make("alice", proxy.url());
  EXPECT_EQ(alice.handle, "alice.hs1.test");
  EXPECT_EQ(std::count(alice.recovery_words.begin(), alice.recovery_words.end(), ' '), 11)
      << "the words reach the user although setup isn't finished";
  const auto texts = alert_texts(alice.client);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("couldn't finish setting it up"), std::string::npos) << texts[0];

  // The profile on disk remembers what is left to do.
  const fs::path folder = dir / "alice";
  {
    Client stored = store::load_profile(folder);
    EXPECT_TRUE(stored.needs_key_packages);
    EXPECT_TRUE(stored.pending_recovery_wrap);
    EXPECT_TRUE(stored.account_key);
    // With the challenge still refused, resuming must fail too; `error_of` gives an empty string
    // when nothing was thrown.
    EXPECT_NE(error_of([&] { resume_session(stored); }), "");
  }

  // The proxy answers from this process, so the flag must change here before the fork; a change
  // made in the child would touch only its own copy.
  refuse_sign_in = false;
  EXPECT_TRUE(in_fresh_process([&] {
    Client again = store::load_profile(folder);
    resume_session(again);
    // Loads the profile a second time to show that the cleared flags were saved, not just changed
    // in `again`.
    Client reloaded = store::load_profile(folder);
    return !reloaded.needs_key_packages && !reloaded.pending_recovery_wrap &&
           wrap_kinds(again) == std::vector<std::string>{"recovery"};
  }));
  Registration bob = make("bob");
  EXPECT_EQ(claimable_packages(bob.client, alice.id), 1u);
}

TEST_F(SignIn, ImportCopiesUnderTheTargetKeyAndSignsIn) {
  Registration alice = make("alice");
  const fs::path source = dir / "alice";
  const fs::path target = dir / "imported" / "slot";
  // The key is set on the parent folder and covers `slot` below it. It must be in place before the
  // import, which writes the copy under it.
  platform::set_profile_key(dir / "imported", crypto::random_secret(32));
  Client imported = store::import_profile(source, target);
  EXPECT_EQ(imported.id, alice.id);
  EXPECT_TRUE(imported.api.token().has_value());
  // The copy reads only under the target's key.
  const auto raw = platform::read_profile_file(target / "state.json");
  ASSERT_TRUE(raw);
  // A different random key in place of the right one must make the same read throw, which shows
  // that the file is really bound to the key.
  platform::set_profile_key(dir / "imported", crypto::random_secret(32));
  EXPECT_THROW(platform::read_profile_file(target / "state.json"), Error);
  platform::set_profile_key(dir / "imported", std::nullopt);

  // The target's key has just been removed, so this refusal doesn't depend on being able to read
  // the profile already there.
  EXPECT_EQ(error_of([&] { store::import_profile(source, target); }),
            "there's already an account here");
  EXPECT_NE(error_of([&] {
              store::import_profile(dir / "nothing", dir / "other");
            }).find("doesn't contain a Corvane profile (no state.json)"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::client
