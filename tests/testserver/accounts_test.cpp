// Registration, sign-in, chains and server documents of corvane-testserver, driven through
// the core's ApiClient and identity code as Corvane drives them.

#include <gtest/gtest.h>

#include <functional>

#include "core/api/api.h"
#include "core/identity/identity.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }
  void TearDown() override { platform::set_clock_offset(0); }

  api::ApiClient client() {
    api::ApiClient c(server.url(), "");
    c.discover();
    return c;
  }
  std::string invite() { return json::get_text(client().discover(), "invite"); }

  RunningServer server;
};

TEST_F(AccountsTest, ServerDocumentNamesTheClientApiAndTheReceiptKey) {
  const json::JsonValue doc = client().discover();
  EXPECT_EQ(api::parse_server_document(doc), server.url() + "/client/v1/");
  EXPECT_EQ(json::get_text(doc, "name"), "hs1.test");
  EXPECT_EQ(json::get_text(doc, "handles"), "hs1.test");
  EXPECT_FALSE(json::get_text(doc, "invite").empty());
  const json::Array& keys = json::get_array(doc, "keys");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(json::get_text(keys[0], "kid").empty());
  EXPECT_EQ(json::get_bytes(keys[0], "pub").size(), 32u);
}

TEST_F(AccountsTest, RegistrationAnswersTheGenesisIdentityAndServesTheChain) {
  api::ApiClient api = client();
  auto [device, pub] = new_device();
  const signed_::SignedRecord genesis =
      make_genesis(device, "hs1.test", "ann.hs1.test", platform::now());
  const json::JsonValue answer = api.request("POST", "register", register_body(genesis, invite()));
  const std::string id = json::get_text(answer, "id");
  EXPECT_EQ(id, identity::id_of(signed_::to_text(genesis)));

  const json::JsonValue chain = api.request("GET", "chain/" + id + "?home=");
  const json::Array& entries = json::get_array(chain, "entries");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(signed_::parse(entries[0]), genesis);
  const identity::ChainState state = identity::validate_steps({signed_::parse(entries[0])});
  EXPECT_EQ(state.handle, "ann.hs1.test");

  const json::JsonValue resolved = api.request("GET", "resolve/ann.hs1.test");
  EXPECT_EQ(json::get_text(resolved, "id"), id);
  EXPECT_EQ(json::get_text(resolved, "home"), "hs1.test");
  // The handle travels as one percent-encoded path segment.
  EXPECT_EQ(json::get_text(api.request("GET", "resolve/%61nn.hs1.test"), "id"), id);
}

// Each bad genesis is refused with its status and code, and the handle stays free.
TEST_F(AccountsTest, RegistrationRefusesBadGenesisEntries) {
  register_account(server, "taken");
  struct Case {
    const char* name;
    std::function<json::JsonValue()> body;
    std::uint16_t status;
    const char* code;
    const char* handle;  // must still resolve to nobody afterwards
  };
  auto [device, pub] = new_device();
  auto [other, other_pub] = new_device();
  const std::uint64_t now = platform::now();
  auto genesis_for = [&](std::string_view home, std::string_view handle, std::uint64_t ts) {
    return register_body(make_genesis(device, home, handle, ts), invite());
  };
  const Case cases[] = {
      {"another server's home", [&] { return genesis_for("hs2.test", "bea.hs1.test", now); }, 400,
       "wrong-server", "bea.hs1.test"},
      {"a handle of another domain", [&] { return genesis_for("hs1.test", "bea.hs2.test", now); },
       400, "bad-handle", "bea.hs2.test"},
      {"upper case in the handle", [&] { return genesis_for("hs1.test", "Bea.hs1.test", now); },
       400, "bad-handle", "Bea.hs1.test"},
      {"a bare domain as handle", [&] { return genesis_for("hs1.test", "hs1.test", now); }, 400,
       "bad-handle", "hs1.test"},
      {"a time 20 minutes behind",
       [&] { return genesis_for("hs1.test", "bea.hs1.test", now - 1200); }, 401, "clock-skew",
       "bea.hs1.test"},
      {"an unknown invite",
       [&] { return register_body(make_genesis(device, "hs1.test", "bea.hs1.test", now), "nope"); },
       403, "bad-invite", "bea.hs1.test"},
      {"a taken handle", [&] { return genesis_for("hs1.test", "taken.hs1.test", now); }, 409,
       "handle-taken", "bea.hs1.test"},
      {"signed by a device it doesn't add",
       [&] {
         identity::ChainEntry entry;
         entry.ts = now;
         identity::Digest next{};
         next[0] = 1;
         entry.ops = {identity::op::add_device(other_pub, "Corvane"),
                      identity::op::set_home("hs1.test"), identity::op::set_handle("bea.hs1.test"),
                      identity::op::set_recovery(next)};
         return register_body(identity::sign_entry(entry, device), invite());
       },
       400, "bad-chain", "bea.hs1.test"},
      {"a record of another type",
       [&] {
         return register_body(signed_::sign("auth", json::JsonValue::object(), device), invite());
       },
       400, "bad-record", "bea.hs1.test"},
  };
  api::ApiClient api = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const api::ApiError e = refusal_of([&] { api.request("POST", "register", c.body()); });
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(refusal_of([&] { api.request("GET", std::string("resolve/") + c.handle); }).status,
              404);
    platform::set_clock_offset(0);
  }
}

TEST_F(AccountsTest, RegistrationTwiceWithTheSameGenesisIsRefused) {
  api::ApiClient api = client();
  auto [device, pub] = new_device();
  const json::JsonValue body =
      register_body(make_genesis(device, "hs1.test", "cid.hs1.test", platform::now()), invite());
  api.request("POST", "register", body);
  const api::ApiError e = refusal_of([&] { api.request("POST", "register", body); });
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.code, "account-exists");
}

// The server's clock runs 1000 s ahead: the first attempt is refused with the server's time,
// the core corrects its clock from it (as registration asks it to), and the second attempt
// (as registration retries) goes through.
TEST_F(AccountsTest, ClockSkewRefusalCorrectsTheClientClock) {
  ASSERT_EQ(server.admin("clock", object({{"skew", 1000}})).first, 200);
  api::ApiClient api = client();
  auto [device, pub] = new_device();
  auto attempt = [&] {
    const auto genesis = make_genesis(device, "hs1.test", "dee.hs1.test", platform::now());
    return api.request("POST", "register", register_body(genesis, invite()),
                       api::ClockSkew::correct);
  };
  const api::ApiError e = refusal_of(attempt);
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.code, "clock-skew");
  EXPECT_GE(platform::clock_offset(), 990);
  EXPECT_LE(platform::clock_offset(), 1010);
  EXPECT_NO_THROW(attempt());
}

TEST(InviteOnlyRegistration, NeedsACodeFromTheAdminAndUsesItUp) {
  RunningServer server({"--registration", "invite"});
  api::ApiClient api(server.url(), "");
  const json::JsonValue doc = api.discover();
  EXPECT_EQ(json::get_text(doc, "registration"), "invite");
  EXPECT_EQ(json::get(doc, "invite"), nullptr);

  auto try_register = [&](std::string_view name, std::string_view code) {
    auto [device, pub] = new_device();
    const std::string handle = std::string(name) + ".hs1.test";
    api.request("POST", "register",
                register_body(make_genesis(device, "hs1.test", handle, platform::now()), code));
  };
  EXPECT_EQ(refusal_of([&] { try_register("eve", ""); }).code, "bad-invite");
  const auto [status, answer] = server.admin("invites", object({{"uses", 1}}));
  ASSERT_EQ(status, 200);
  const std::string code = json::get_text(answer, "code");
  EXPECT_NO_THROW(try_register("eve", code));
  EXPECT_EQ(refusal_of([&] { try_register("fay", code); }).code, "bad-invite");
}

TEST_F(AccountsTest, SignInGivesATokenForTheDevice) {
  TestAccount ann = register_account(server, "ann");
  ASSERT_TRUE(ann.api.token());
  EXPECT_NO_THROW(ann.api.request("GET", "inbox"));

  api::ApiClient stranger = client();
  stranger.set_token("not-a-token");
  const api::ApiError e = refusal_of([&] { stranger.request("GET", "inbox"); });
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.code, "no-session");
}

// One challenge per case; each sign-in record is wrong in one way and is refused.
TEST_F(AccountsTest, SignInRefusesBadRecords) {
  TestAccount ann = register_account(server, "ann");
  auto [stranger, stranger_pub] = new_device();
  struct Case {
    const char* name;
    std::function<signed_::SignedRecord(const Bytes& nonce, std::uint64_t now)> record;
    std::uint16_t status;
    const char* code;
  };
  const Case cases[] = {
      {"another server",
       [&](const Bytes& n, std::uint64_t now) {
         return auth_record(ann.device, ann.id, n, "hs2.test", now);
       },
       400, "wrong-server"},
      {"a time off by an hour",
       [&](const Bytes& n, std::uint64_t now) {
         return auth_record(ann.device, ann.id, n, "hs1.test", now - 3600);
       },
       401, "clock-skew"},
      {"another nonce",
       [&](const Bytes& n, std::uint64_t now) {
         Bytes other = n;
         other[0] ^= 1;
         return auth_record(ann.device, ann.id, other, "hs1.test", now);
       },
       401, "bad-nonce"},
      {"a broken signature",
       [&](const Bytes& n, std::uint64_t now) {
         signed_::SignedRecord r = auth_record(ann.device, ann.id, n, "hs1.test", now);
         r.s[5] ^= 1;
         return r;
       },
       400, "bad-record"},
      {"signed by a key that isn't the account's",
       [&](const Bytes& n, std::uint64_t now) {
         return auth_record(stranger, ann.id, n, "hs1.test", now);
       },
       403, "not-a-device"},
      {"an unknown account",
       [&](const Bytes& n, std::uint64_t now) {
         return auth_record(ann.device, "qd:aaaaaaaaaaaaaaaaaaaaaaaa", n, "hs1.test", now);
       },
       404, "no-account"},
  };
  api::ApiClient api = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::JsonValue challenge =
        api.request("POST", "auth/challenge",
                    object({{"id", ann.id}, {"key", json::JsonValue::bytes(ann.device_pub)}}));
    const Bytes nonce = *json::as_bytes(*json::get(challenge, "nonce"));
    const json::JsonValue body =
        object({{"auth", signed_::to_value(c.record(nonce, json::get_uint(challenge, "now")))}});
    const api::ApiError e = refusal_of([&] { api.request("POST", "auth/session", body); });
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
    platform::set_clock_offset(0);
  }
}

TEST_F(AccountsTest, ChallengeIsOnlyForDevicesOfTheAccount) {
  TestAccount ann = register_account(server, "ann");
  auto [stranger, stranger_pub] = new_device();
  api::ApiClient api = client();
  EXPECT_EQ(refusal_of([&] {
              api.request("POST", "auth/challenge",
                          object({{"id", ann.id}, {"key", json::JsonValue::bytes(stranger_pub)}}));
            }).code,
            "not-a-device");
  EXPECT_EQ(refusal_of([&] {
              api.request("POST", "auth/challenge",
                          object({{"id", "qd:aaaaaaaaaaaaaaaaaaaaaaaa"},
                                  {"key", json::JsonValue::bytes(ann.device_pub)}}));
            }).code,
            "no-account");
}

TEST_F(AccountsTest, ANonceSignsInOnce) {
  TestAccount ann = register_account(server, "ann");
  api::ApiClient api = client();
  const json::JsonValue challenge =
      api.request("POST", "auth/challenge",
                  object({{"id", ann.id}, {"key", json::JsonValue::bytes(ann.device_pub)}}));
  const Bytes nonce = *json::as_bytes(*json::get(challenge, "nonce"));
  const json::JsonValue body =
      object({{"auth", signed_::to_value(auth_record(ann.device, ann.id, nonce, "hs1.test",
                                                     json::get_uint(challenge, "now")))}});
  EXPECT_NO_THROW(api.request("POST", "auth/session", body));
  EXPECT_EQ(refusal_of([&] { api.request("POST", "auth/session", body); }).code, "bad-nonce");
}

// Two instances that know each other: hs1.test forwards what names hs2.test.
class PeersTest : public ::testing::Test {
 protected:
  PeersTest()
      : port1(RunningServer::free_port()),
        port2(RunningServer::free_port()),
        hs2({"--listen", "127.0.0.1:" + std::to_string(port2), "--name", "hs2.test", "--peer",
             "hs1.test=http://127.0.0.1:" + std::to_string(port1)}),
        hs1({"--listen", "127.0.0.1:" + std::to_string(port1), "--name", "hs1.test", "--peer",
             "hs2.test=" + hs2.url()}) {}

  std::uint16_t port1, port2;
  RunningServer hs2, hs1;
};

TEST_F(PeersTest, ChainsDocumentsAndHandlesOfThePeerComeThroughTheOwnServer) {
  TestAccount bob = register_account(hs2, "bob");
  TestAccount ann = register_account(hs1, "ann");

  const json::JsonValue chain = ann.api.request("GET", "chain/" + bob.id + "?home=hs2.test");
  EXPECT_EQ(identity::validate_steps({signed_::parse(json::get_array(chain, "entries").at(0))}).id,
            bob.id);
  // Without a home the peers are asked for it.
  const json::JsonValue asked = ann.api.request("GET", "chain/" + bob.id + "?home=");
  EXPECT_EQ(identity::validate_steps({signed_::parse(json::get_array(asked, "entries").at(0))}).id,
            bob.id);
  EXPECT_EQ(refusal_of([&] { ann.api.request("GET", "chain/" + bob.id + "?home=hs3.test"); }).code,
            "unknown-server");

  const json::JsonValue doc = ann.api.request("GET", "servers/hs2.test");
  api::ApiClient direct(hs2.url(), "");
  EXPECT_EQ(doc, direct.discover());
  EXPECT_EQ(ann.api.request("GET", "servers/hs1.test"), ann.api.discover());
  EXPECT_EQ(refusal_of([&] { ann.api.request("GET", "servers/hs3.test"); }).code, "unknown-server");

  EXPECT_EQ(json::get_text(ann.api.request("GET", "resolve/bob.hs2.test"), "id"), bob.id);
}

}  // namespace
}  // namespace corvane::test
