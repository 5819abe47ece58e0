// Per-device inboxes of corvane-testserver: items put in through the admin endpoint, read and
// acknowledged through the core's ApiClient.

#include <gtest/gtest.h>

#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

json::JsonValue notice(std::string_view t) {
  json::JsonValue n = json::JsonValue::object();
  n.set("t", t);
  return n;
}

class InboxTest : public ::testing::Test {
 protected:
  void inject(const std::string& account, const json::JsonValue& item_notice) {
    json::JsonValue body = json::JsonValue::object();
    body.set("account", account);
    body.set("notice", item_notice);
    ASSERT_EQ(server.admin("inject", body).first, 200);
  }

  // The notice kinds and cursors of the device's inbox, oldest first.
  static std::vector<std::pair<std::string, std::string>> items(TestAccount& a) {
    std::vector<std::pair<std::string, std::string>> out;
    const json::JsonValue answer = a.api.request("GET", "inbox");
    for (const json::JsonValue& item : json::get_array(answer, "items")) {
      out.emplace_back(json::get_text(*json::get(item, "notice"), "t"),
                       json::get_text(item, "cursor"));
    }
    return out;
  }

  static std::vector<std::string> kinds(TestAccount& a) {
    std::vector<std::string> out;
    for (const auto& [t, cursor] : items(a)) out.push_back(t);
    return out;
  }

  static api::ApiError ack_refusal(TestAccount& a, const json::JsonValue& upto) {
    json::JsonValue body = json::JsonValue::object();
    body.set("upto", upto);
    try {
      a.api.request("POST", "inbox/ack", body);
    } catch (const Error& e) {
      if (e.api_error()) return *e.api_error();
    }
    ADD_FAILURE() << "the ack was taken";
    return {};
  }

  RunningServer server;
};

using Kinds = std::vector<std::string>;

TEST_F(InboxTest, EachDeviceGetsItsOwnCopyAndAcksItsOwn) {
  std::vector<TestAccount> ann = register_devices(server, "ann", 2);
  inject(ann[0].id, notice("first"));
  inject(ann[0].id, notice("second"));
  EXPECT_EQ(kinds(ann[0]), (Kinds{"first", "second"}));
  EXPECT_EQ(kinds(ann[1]), (Kinds{"first", "second"}));

  const std::string cursor = items(ann[0]).front().second;
  json::JsonValue body = json::JsonValue::object();
  body.set("upto", cursor);
  EXPECT_EQ(json::get_uint(ann[0].api.request("POST", "inbox/ack", body), "removed"), 1u);
  EXPECT_EQ(kinds(ann[0]), Kinds{"second"});
  EXPECT_EQ(kinds(ann[1]), (Kinds{"first", "second"}));
}

TEST_F(InboxTest, AnAckRemovesEverythingUpToTheCursorAndAgainNothing) {
  TestAccount ann = register_account(server, "ann");
  for (const char* t : {"a", "b", "c"}) inject(ann.id, notice(t));
  const auto listed = items(ann);
  json::JsonValue body = json::JsonValue::object();
  body.set("upto", listed[1].second);
  EXPECT_EQ(json::get_uint(ann.api.request("POST", "inbox/ack", body), "removed"), 2u);
  EXPECT_EQ(json::get_uint(ann.api.request("POST", "inbox/ack", body), "removed"), 0u);
  EXPECT_EQ(kinds(ann), Kinds{"c"});
}

TEST_F(InboxTest, ItemsForOneAccountStayOutOfAnothersInbox) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  inject(ann.id, notice("for-ann"));
  EXPECT_EQ(kinds(ann), Kinds{"for-ann"});
  EXPECT_TRUE(kinds(bob).empty());
}

// Cursors this device was never given are refused and remove nothing.
TEST_F(InboxTest, AcksWithCursorsTheDeviceWasNeverGivenAreRefused) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  inject(ann.id, notice("a"));
  inject(bob.id, notice("for-bob"));
  const std::string own = items(ann).front().second;
  const std::string bobs = items(bob).front().second;
  const std::string beyond = std::to_string(std::stoll(bobs) + 1);
  struct Case {
    const char* name;
    json::JsonValue upto;
    std::uint16_t status;
    const char* code;
  };
  const Case cases[] = {
      {"not a number", "abc", 400, "bad-cursor"},
      {"a leading zero", "0" + own, 400, "bad-cursor"},
      {"a sign", "+" + own, 400, "bad-cursor"},
      {"beyond anything handed out", beyond, 400, "bad-cursor"},
      {"another device's newer cursor", bobs, 400, "bad-cursor"},
      {"empty", "", 400, "bad-request"},
      {"a number instead of text", 1, 400, "bad-request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const api::ApiError e = ack_refusal(ann, c.upto);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(kinds(ann), Kinds{"a"});
  }
}

TEST_F(InboxTest, TheGapSwitchMarksTheNextAnswerOfEachDevice) {
  std::vector<TestAccount> ann = register_devices(server, "ann", 2);
  json::JsonValue body = json::JsonValue::object();
  body.set("account", ann[0].id);
  ASSERT_EQ(server.admin("gap", body).first, 200);
  for (TestAccount& device : ann) {
    const json::JsonValue first = device.api.request("GET", "inbox");
    ASSERT_NE(json::get(first, "gap"), nullptr);
    EXPECT_EQ(*json::get(first, "gap"), json::JsonValue(true));
    EXPECT_EQ(json::get(device.api.request("GET", "inbox"), "gap"), nullptr);
  }
}

TEST_F(InboxTest, TheInboxNeedsASession) {
  api::ApiClient anonymous(server.url(), "");
  try {
    anonymous.request("GET", "inbox");
    ADD_FAILURE() << "answered without a session";
  } catch (const Error& e) {
    ASSERT_TRUE(e.api_error());
    EXPECT_EQ(e.api_error()->status, 401);
    EXPECT_EQ(e.api_error()->code, "no-session");
  }
}

TEST_F(InboxTest, TestSwitchesNeedTheAdminToken) {
  TestAccount ann = register_account(server, "ann");
  json::JsonValue body = json::JsonValue::object();
  body.set("account", ann.id);
  body.set("notice", notice("sneaky"));
  for (const char* token : {"", "wrong"}) {
    SCOPED_TRACE(token);
    const auto [status, answer] = server.admin("inject", body, std::string(token));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(json::get_text(answer, "error"), "forbidden");
  }
  EXPECT_TRUE(kinds(ann).empty());
}

}  // namespace
}  // namespace corvane::test
