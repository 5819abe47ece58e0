// What accounts keep on corvane-testserver for their own devices: wrapped account keys and
// the versioned account data, and the reports they send to the server's admins.

#include <gtest/gtest.h>

#include <functional>

#include "core/account.h"
#include "crypto/random.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

json::JsonValue wrapped(const TestAccount& a, std::string_view via) {
  identity::Digest commit{};
  commit[0] = 9;
  return account::wrapped_key_json(account::wrap_key_with_commit(
      a.id, via, commit, crypto::random_bytes(16), crypto::random_bytes(16)));
}

std::vector<std::string> vias(TestAccount& a) {
  std::vector<std::string> out;
  const json::JsonValue answer = a.api.request("GET", "account/keys");
  for (const json::JsonValue& item : json::get_array(answer, "items")) {
    out.push_back(json::get_text(item, "via"));
  }
  return out;
}

json::JsonValue data_body(std::string_view ct, std::int64_t replaces) {
  return object(
      {{"ct", bytes_value(std::string(28, 'x') + std::string(ct))}, {"replaces", replaces}});
}

class AccountDataTest : public ::testing::Test {
 protected:
  AccountDataTest() : server({"--db", (dir / "data.db").string()}) {}

  TempDir dir;
  RunningServer server;
};

using Vias = std::vector<std::string>;

TEST_F(AccountDataTest, WrappedKeysAreKeptOnePerVia) {
  std::vector<TestAccount> ann = register_devices(server, "ann", 2);
  TestAccount bob = register_account(server, "bob");
  const json::JsonValue first = wrapped(ann[0], "recovery");
  ann[0].api.request("POST", "account/keys", object({{"set", first}}));
  ann[0].api.request("POST", "account/keys", object({{"set", wrapped(ann[0], "passphrase")}}));
  EXPECT_EQ(vias(ann[1]), (Vias{"passphrase", "recovery"}));
  EXPECT_TRUE(vias(bob).empty());

  // A new wrap for the same via replaces the old one.
  const json::JsonValue second = wrapped(ann[0], "recovery");
  ann[1].api.request("POST", "account/keys", object({{"set", second}}));
  const json::JsonValue answer = ann[0].api.request("GET", "account/keys");
  const json::Array& items = json::get_array(answer, "items");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(json::to_text(items[1]), json::to_text(second));
  EXPECT_EQ(account::parse_wrapped_key(items[1]).via, "recovery");

  // Removing is done whether or not there is such a wrap.
  for (const char* via : {"recovery-next", "passphrase"}) {
    ann[0].api.request("POST", "account/keys", object({{"remove", via}}));
  }
  EXPECT_EQ(vias(ann[0]), Vias{"recovery"});
}

TEST_F(AccountDataTest, AccountDataIsReplacedOnlyFromTheVersionItReplaces) {
  std::vector<TestAccount> ann = register_devices(server, "ann", 2);
  const json::JsonValue empty = ann[0].api.request("GET", "account/data");
  EXPECT_EQ(json::get_uint(empty, "version"), 0u);

  struct Step {
    const char* name;
    std::size_t device;
    std::int64_t replaces;
    std::uint16_t status;  // 0: taken
  };
  const Step steps[] = {
      {"the first write", 0, 0, 0},
      {"the other device, from the same version", 1, 0, 409},
      {"the other device, from the new version", 1, 1, 0},
      {"a write from a version yet to come", 0, 5, 409},
  };
  std::int64_t version = 0;
  std::string held;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string text = s.name;
    const json::JsonValue body = data_body(text, s.replaces);
    if (s.status == 0) {
      const json::JsonValue answer = ann[s.device].api.request("POST", "account/data", body);
      EXPECT_EQ(json::get_uint(answer, "version"), static_cast<std::uint64_t>(++version));
      held = text;
    } else {
      const api::ApiError e =
          refusal_of([&] { ann[s.device].api.request("POST", "account/data", body); });
      EXPECT_EQ(e.status, s.status);
      EXPECT_EQ(e.code, "version-conflict");
    }
    const json::JsonValue now = ann[1 - s.device].api.request("GET", "account/data");
    EXPECT_EQ(json::get_uint(now, "version"), static_cast<std::uint64_t>(version));
    EXPECT_EQ(json::get_bytes(now, "ct"), json::get_bytes(data_body(held, 0), "ct"));
  }
}

TEST_F(AccountDataTest, AReportIsKeptForTheAdmins) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  const json::JsonValue message = signed_::to_value(signed_::sign(
      "app-message", object({{"id", bob.id}, {"ts", 1}, {"c", object({{"t", "text"}})}}),
      bob.device));
  const json::JsonValue report =
      object({{"reporter", ann.id},
              {"reported", bob.id},
              {"reason", "spam about cheap boats"},
              {"evidence", json::Array{object({{"msg", message},
                                               {"delivery", json::JsonValue::bytes(Bytes(16, 1))},
                                               {"blob", json::JsonValue::bytes(Bytes(32, 2))}})}}});
  ann.api.request("POST", "report", object({{"report", report}, {"forward", true}}));
  EXPECT_NE(db_dump(dir / "data.db").find("spam about cheap boats"), std::string::npos);
}

TEST_F(AccountDataTest, RefusedRequestsChangeNothing) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  ann.api.request("POST", "account/data", data_body("v1", 0));
  auto post = [&](const char* path, json::JsonValue body) {
    return [&ann, path, body] { ann.api.request("POST", path, body); };
  };
  auto with = [](json::JsonValue v, const char* key, json::JsonValue value) {
    v.set(key, std::move(value));
    return v;
  };
  const json::JsonValue wrap = wrapped(ann, "recovery");
  const json::JsonValue report =
      object({{"reporter", ann.id}, {"reported", bob.id}, {"reason", "rude"}});
  struct Case {
    const char* name;
    std::function<void()> call;
    std::uint16_t status;
    const char* code;
  };
  const Case cases[] = {
      {"both set and remove",
       post("account/keys", object({{"set", wrap}, {"remove", "recovery"}})), 400, "bad-request"},
      {"neither set nor remove", post("account/keys", json::JsonValue::object()), 400,
       "bad-request"},
      {"a wrap without ct",
       post("account/keys", object({{"set", object({{"via", "recovery"}})}})), 400,
       "bad-request"},
      {"a wrap whose commit isn't a hash",
       post("account/keys",
            object({{"set", with(wrap, "commit", json::JsonValue::bytes(Bytes(31)))}})),
       400, "bad-request"},
      {"a wrap with a salt of 15 bytes",
       post("account/keys",
            object({{"set", with(wrap, "argon2",
                                 object({{"salt", json::JsonValue::bytes(Bytes(15))},
                                         {"m", 65536},
                                         {"t", 3},
                                         {"p", 1}}))}})),
       400, "bad-request"},
      {"a wrap with a member of its own",
       post("account/keys", object({{"set", with(wrap, "note", "x")}})), 400, "bad-request"},
      {"account data from an old version", post("account/data", data_body("v2", 0)), 409,
       "version-conflict"},
      {"account data too short to be sealed",
       post("account/data", object({{"ct", bytes_value("short")}, {"replaces", 1}})), 400,
       "bad-request"},
      {"account data without replaces",
       post("account/data", object({{"ct", bytes_value(std::string(40, 'x'))}})), 400,
       "bad-request"},
      {"a report in someone else's name",
       post("report",
            object({{"report", with(report, "reporter", "qd:aaaaaaaaaaaaaaaaaaaaaaaa")}})),
       403,
       "wrong-account"},
      {"a report about oneself",
       post("report", object({{"report", with(report, "reported", ann.id)}})), 400, "bad-request"},
      {"a report without a reason",
       post("report", object({{"report", with(report, "reason", "")}})), 400, "bad-request"},
      {"a report with forward false",
       post("report", object({{"report", report}, {"forward", false}})), 400, "bad-request"},
      {"evidence that isn't a signed record",
       post("report",
            object({{"report", with(report, "evidence",
                                    json::Array{object({{"msg", object({{"t", "x"}})},
                                                        {"blob", bytes_value("")}})})}})),
       400, "bad-record"},
      {"the keys without a session",
       [&] {
         api::ApiClient anonymous(server.url(), "");
         anonymous.request("GET", "account/keys");
       },
       401, "no-session"},
  };
  expect_refused_unchanged(cases, dir / "data.db");
}

}  // namespace
}  // namespace corvane::test
