#include "core/client/signin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "core/diag.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "tests/support/error_of.h"
#include "tests/support/held_answer.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using test::error_of;
using test::StubRequest;
using test::StubResponse;

std::vector<std::pair<std::string, std::string>> alerts(const Client& client) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : client.events)
    if (auto* a = std::get_if<event::AccountAlert>(&e)) out.emplace_back(a->level, a->text);
  return out;
}

std::string notice_text(std::string_view words) {
  return fill(
      "Your computer's clock is {} your homeserver's (hs1.test). Corvane uses the "
      "server's time, so it keeps working, but other apps may not: set the date and "
      "time in your system settings.",
      {words});
}

// The notice at each threshold: silent up to a minute either way, then worded by the size of
// the skew, and told again only when the skew moved by more than a minute since last told.
TEST(ClockNotice, ThresholdsAndWords) {
  struct Case {
    std::optional<std::int64_t> held;  // the offset last told, if any
    std::int64_t offset;               // server time minus local time
    const char* words;                 // the notice's words; nullptr for no notice
    std::optional<std::int64_t> held_after;
  };
  const Case cases[] = {
      {std::nullopt, 0, nullptr, std::nullopt},
      {std::nullopt, 60, nullptr, std::nullopt},
      {std::nullopt, -60, nullptr, std::nullopt},
      {100, 60, nullptr, std::nullopt},  // back within a minute: forgotten
      {std::nullopt, 61, "61 seconds behind", 61},
      {std::nullopt, -61, "61 seconds ahead of", -61},
      {std::nullopt, 89, "89 seconds behind", 89},
      {std::nullopt, 90, "2 minutes behind", 90},
      {std::nullopt, -90, "2 minutes ahead of", -90},
      {std::nullopt, 300, "5 minutes behind", 300},
      {std::nullopt, 5'399, "90 minutes behind", 5'399},
      {std::nullopt, 5'400, "2 hours behind", 5'400},
      {std::nullopt, -5'400, "2 hours ahead of", -5'400},
      {std::nullopt, 129'599, "36 hours behind", 129'599},
      {std::nullopt, 129'600, "2 days behind", 129'600},
      {std::nullopt, -129'600, "2 days ahead of", -129'600},
      {100, 150, nullptr, 100},  // within a minute of the one told: not again, not updated
      {100, 160, nullptr, 100},
      {100, 161, "3 minutes behind", 161},
      {100, 170, "3 minutes behind", 170},
      {100, -100, "2 minutes ahead of", -100},
  };
  test::TempDir dir;
  Client client = test::offline_client(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held.value_or(0) << ", offset " << c.offset);
    client.events.clear();
    client.noted_clock_offset = c.held;
    note_clock_offset(client, c.offset);
    const auto raised = alerts(client);
    if (c.words) {
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(raised[0].first, "notice");
      EXPECT_EQ(raised[0].second, notice_text(c.words));
    } else {
      EXPECT_TRUE(raised.empty());
    }
    EXPECT_EQ(client.noted_clock_offset, c.held_after);
  }
}

// A loopback homeserver for registration and sign-in: its server document and its answers
// to "register", "auth/challenge" and "auth/session" are whatever the test sets.
class Homeserver {
 public:
  Homeserver() {
    stub.set_handler([this](const StubRequest& r) {
      bool hold = false;
      {
        std::lock_guard lock(mutex);
        hold = r.target == held_target;
      }
      if (hold) held.wait();
      std::lock_guard lock(mutex);
      if (r.target == "/.well-known/quendary/server") return document;
      if (r.target == "/client/v1/register") {
        ++registers;
        if (!register_answers.empty()) {
          StubResponse next = register_answers.front();
          register_answers.erase(register_answers.begin());
          return next;
        }
        // The identity ID the genesis names, as an honest server answers.
        const JsonValue body = json::parse(std::string_view(r.body));
        const auto genesis = signed_::parse(*json::get(body, "genesis"));
        JsonValue answer = JsonValue::object();
        answer.set("id", identity::id_of(signed_::to_text(genesis)));
        return StubResponse{200, json::to_text(answer), {}, std::nullopt};
      }
      if (r.target == "/client/v1/auth/challenge") return challenge;
      if (r.target == "/client/v1/auth/session")
        return StubResponse{200, R"({"token":"tok"})", {}, std::nullopt};
      return StubResponse{404, R"({"error":"not-found"})", {}, std::nullopt};
    });
    set_document(R"("name":"hs1.test","handles":"hs1.test","invite":"open-door")");
  }

  // The document's members besides "apis".
  void set_document(const std::string& members) {
    std::lock_guard lock(mutex);
    document.status = 200;
    document.body = R"({"apis":[{"v":1,"client":")" + stub.url() + R"(/client/v1/"}])" +
                    (members.empty() ? "" : "," + members) + "}";
  }

  // The request to `held_target` waits for `held` to be released.
  void hold(std::string target) {
    std::lock_guard lock(mutex);
    held_target = std::move(target);
  }

  test::HeldAnswer held;  // before the stub, whose thread may wait in it
  test::HttpStub stub;
  std::mutex mutex;
  std::string held_target;
  StubResponse document;
  std::vector<StubResponse> register_answers;
  StubResponse challenge{404, "", {}, std::nullopt};
  int registers = 0;
};

class Registering : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }
  void TearDown() override { platform::set_clock_offset(0); }

  std::string register_in(const fs::path& folder, std::optional<std::string_view> invite) {
    return error_of([&] { register_account(folder, server.stub.url() + "//", "ann", invite); });
  }

  Homeserver server;
  test::TempDir dir;
};

// Every refusal of registration, in the order of its checks, and none leaves a profile behind.
TEST_F(Registering, RefusalsSayWhy) {
  const fs::path taken = dir / "taken";
  fs::create_directories(taken);
  std::ofstream(taken / "state.json") << "{}";
  const std::string other_id = test::fresh_identity_id();
  auto answer = [](int status, std::string body) {
    return StubResponse{status, std::move(body), {}, std::nullopt};
  };
  struct Case {
    std::string name;
    std::optional<std::string> document;  // the members besides "apis"; none: 404
    std::vector<StubResponse> register_answers;
    std::optional<std::string> invite;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no server document",
       std::nullopt,
       {},
       std::nullopt,
       "fetching the server document: 404 not-found"},
      {"no name",
       R"("handles":"hs1.test","invite":"x")",
       {},
       std::nullopt,
       R"(missing text field "name")"},
      {"no handles",
       R"("name":"hs1.test","invite":"x")",
       {},
       std::nullopt,
       R"(this server doesn't give out handles: missing text field "handles")"},
      {"closed",
       R"("name":"hs1.test","handles":"hs1.test","registration":"closed")",
       {},
       std::nullopt,
       "hs1.test isn't taking new accounts"},
      {"no invite anywhere",
       R"("name":"hs1.test","handles":"hs1.test")",
       {},
       std::nullopt,
       "hs1.test needs a registration invite code"},
      {"open without an invite",
       R"("name":"hs1.test","handles":"hs1.test","registration":"open")",
       {},
       std::nullopt,
       "hs1.test needs a registration invite code"},
      {"the server refuses",
       R"("name":"hs1.test","handles":"hs1.test")",
       {answer(403, R"({"error":"bad-invite","msg":"no such invite"})")},
       "wrong",
       "403 bad-invite: no such invite"},
      {"an answer without an id",
       R"("name":"hs1.test","handles":"hs1.test","invite":"x")",
       {answer(200, R"({"ok":true})")},
       std::nullopt,
       R"(missing text field "id")"},
      {"an id of another genesis",
       R"("name":"hs1.test","handles":"hs1.test","invite":"x")",
       {answer(200, R"({"id":")" + other_id + R"("})")},
       std::nullopt,
       "server returned an identity ID that doesn't match the genesis entry"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.document) {
      server.set_document(*c.document);
    } else {
      std::lock_guard lock(server.mutex);
      server.document = answer(404, R"({"error":"not-found"})");
    }
    {
      std::lock_guard lock(server.mutex);
      server.register_answers = c.register_answers;
    }
    const fs::path folder = dir / std::to_string(i);
    EXPECT_EQ(register_in(folder, c.invite), c.error);
    EXPECT_FALSE(fs::exists(folder / "state.json"));
  }
  EXPECT_EQ(register_in(taken, "x"), taken.string() + " already holds an identity");
}

// The recovery wrap and every later request would travel in the clear to a server off this
// machine, so such an address is refused before anything is asked of it.
TEST_F(Registering, APlainHttpAddressOffThisMachineIsRefused) {
  EXPECT_EQ(error_of([&] { register_account(dir / "p", "http://hs1.example.test", "ann", "x"); }),
            "\"http://hs1.example.test\" isn't an HTTPS address");
  EXPECT_FALSE(fs::exists(dir / "p" / "state.json"));
  EXPECT_EQ(server.registers, 0);
}

// A registration given up while it waits for the server document ends at once and leaves
// nothing behind: no profile, no account asked of the server, and the next try in the same
// folder makes the account.
TEST_F(Registering, ACancelBeforeTheAccountIsAskedForLeavesNothing) {
  const fs::path folder = dir / "ann";
  api::Cancel cancel;
  server.hold("/.well-known/quendary/server");
  std::future<std::string> attempt = std::async(std::launch::async, [&] {
    return error_of(
        [&] { register_account(folder, server.stub.url(), "ann", std::nullopt, &cancel); });
  });
  ASSERT_TRUE(server.held.arrived());
  cancel.set();
  EXPECT_EQ(attempt.get(), "fetching the server document: cancelled");
  server.hold("");
  server.held.release();
  EXPECT_FALSE(fs::exists(folder / "state.json"));
  {
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.registers, 0);
  }

  const Registration made = register_account(folder, server.stub.url(), "ann", std::nullopt);
  EXPECT_EQ(made.handle, "ann.hs1.test");
  EXPECT_TRUE(fs::exists(folder / "state.json"));
}

// Once the request for the account has gone out, a cancel doesn't stop the registration: the
// server may have made the account, so it is kept, and the sign-in after it isn't given up.
TEST_F(Registering, ACancelAfterTheAccountWasAskedForFinishesTheRegistration) {
  const fs::path folder = dir / "ann";
  {
    JsonValue body = JsonValue::object();
    body.set("nonce", JsonValue::bytes(Bytes(16, 1)));
    body.set("now", static_cast<std::int64_t>(platform::unix_now()));
    std::lock_guard lock(server.mutex);
    server.challenge = StubResponse{200, json::to_text(body), {}, std::nullopt};
  }
  api::Cancel cancel;
  server.hold("/client/v1/register");
  std::future<Registration> attempt = std::async(std::launch::async, [&] {
    return register_account(folder, server.stub.url(), "ann", std::nullopt, &cancel);
  });
  ASSERT_TRUE(server.held.arrived());
  cancel.set();
  server.held.release();
  Registration made = attempt.get();
  EXPECT_EQ(made.handle, "ann.hs1.test");
  EXPECT_TRUE(fs::exists(folder / "state.json"));
  EXPECT_EQ(made.client.api.token(), "tok") << "the sign-in after it ran";
}

// A homeserver's names for a sign-up come from its server document; a document whose names
// aren't server names, or a server that can't be reached, gives none.
TEST_F(Registering, ServerNamesComeFromTheDocument) {
  server.set_document(R"("name":"hs1.test","handles":"ann-example.org")");
  const ServerNames names = server_names(server.stub.url() + "/");
  EXPECT_EQ(names.name, "hs1.test");
  EXPECT_EQ(names.handles, "ann-example.org");

  const std::pair<std::string, std::string> refused[] = {
      {R"("name":"hs1.test")", "handles"},
      {R"("name":"hs1 test","handles":"hs1.test")", "the server document names no server"},
      {R"("name":"hs1.test","handles":"a/b")", "the server document names no server"},
  };
  for (const auto& [members, error] : refused) {
    server.set_document(members);
    EXPECT_NE(error_of([&] { server_names(server.stub.url()); }).find(error), std::string::npos)
        << members << ": " << error_of([&] { server_names(server.stub.url()); });
  }
  EXPECT_EQ(error_of([&] { server_names("http://hs1.example.test"); }),
            "\"http://hs1.example.test\" isn't an HTTPS address");
}

// A clock-skew refusal of "register" corrects the clock and earns exactly one more try.
TEST_F(Registering, AClockSkewRefusalIsTriedOnceMore) {
  const std::string skew = R"({"error":"clock-skew","msg":"your clock","now":)" +
                           std::to_string(platform::unix_now() + 1'000) + "}";
  {
    std::lock_guard lock(server.mutex);
    server.register_answers = {{401, skew, {}, std::nullopt}, {401, skew, {}, std::nullopt}};
  }
  const std::string error = register_in(dir / "ann", std::nullopt);
  EXPECT_TRUE(
      error.starts_with("401 clock-skew: this device's clock is 17 minutes behind the "
                        "server's."))
      << error;
  {
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.registers, 2);
  }
  EXPECT_NEAR(static_cast<double>(platform::clock_offset()), 1'000.0, 2.0);
}

// Sign-in takes the server's time within three days, logs it, and refuses a time further off.
TEST_F(Registering, SignInTakesTheServersTimeWithinThreeDays) {
  Client client = test::offline_client(dir / "me", "me.hs1.test", server.stub.url());
  auto challenge_at = [&](std::int64_t server_minus_local) {
    JsonValue body = JsonValue::object();
    body.set("nonce", JsonValue::bytes(Bytes(16, 1)));
    body.set("now", static_cast<std::int64_t>(platform::unix_now()) + server_minus_local);
    std::lock_guard lock(server.mutex);
    server.challenge = StubResponse{200, json::to_text(body), {}, std::nullopt};
  };

  diag::clear_for_tests();
  challenge_at(2 * 86'400);
  sign_in(client);
  EXPECT_NEAR(static_cast<double>(platform::clock_offset()), 2 * 86'400.0, 2.0);
  EXPECT_EQ(client.api.token(), "tok");
  EXPECT_NE(diag::dump().find("clock: hs1.test's sign-in challenge puts this device's clock 2 "
                              "days behind its own; using an offset of "),
            std::string::npos)
      << diag::dump();
  ASSERT_EQ(alerts(client).size(), 1u);
  EXPECT_EQ(alerts(client)[0].second, notice_text("2 days behind"));

  platform::set_clock_offset(0);
  client.api.set_token(std::nullopt);
  challenge_at(-4 * 86'400);
  EXPECT_EQ(error_of([&] { sign_in(client); }),
            "hs1.test says this device's clock is 4 days ahead of its own, more than 3 days off, "
            "so Corvane didn't sign in with its time. Check the date and time in your system "
            "settings, then sign in again");
  EXPECT_EQ(platform::clock_offset(), 0);
  EXPECT_FALSE(client.api.token()) << "no session was asked for";
}

// A key package that can't be made says so once.
TEST(KeyPackageUpload, AFailureIsNamedOnce) {
  test::TempDir dir;
  Client client = test::offline_client(dir.path());
  // A signer of the wrong size makes every key package fail.
  const crypto::Secret broken = crypto::random_secret(5);
  client.mls = mls::new_context(client.id, broken, client.device_key);
  const std::string error = error_of([&] { upload_key_packages(client, false); });
  EXPECT_TRUE(error.starts_with("key package: ")) << error;
  EXPECT_EQ(error.find("key package: key package"), std::string::npos) << error;
}

}  // namespace
}  // namespace corvane::client
