// The pull pass against a server that fails in chosen ways: a lost acknowledgement, and
// answers bigger than any honest server gives.
#include <gtest/gtest.h>

#include <atomic>

#include "core/client/groups/process.h"
#include "core/client/inbox.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "crypto/random.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using json::JsonValue;
using test::error_of;
using test::StubRequest;
using test::StubResponse;

// Keeps only the text of each account alert, in the order raised, so a comparison with a list
// checks both the wording and the sequence.
std::vector<std::string> alerts_in(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* a = std::get_if<event::AccountAlert>(&e)) out.push_back(a->text);
  return out;
}

std::size_t notes_in(const std::vector<ClientEvent>& events) {
  return std::count_if(events.begin(), events.end(),
                       [](const ClientEvent& e) { return std::holds_alternative<event::Note>(e); });
}

// An answer of `count` items, each a notice of an unknown kind.
StubResponse many_items(const char* member, std::size_t count, const JsonValue& item) {
  // Every item is a copy of the same value, so only their number differs between answers.
  json::Array items(count, item);
  JsonValue body = JsonValue::object();
  body.set(member, std::move(items));
  return {200, json::to_text(body), {{"Content-Type", "application/quendary+json"}}, std::nullopt};
}

class Inbox : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }

  // Has the server put a notice with just the kind `t` into Ann's inbox. The ASSERT ends only this
  // helper, so a caller goes on after a failed injection.
  void inject_notice(const std::string& t) {
    JsonValue notice = JsonValue::object();
    notice.set("t", t);
    JsonValue body = JsonValue::object();
    body.set("account", ann.client.id);
    body.set("notice", notice);
    ASSERT_EQ(server.admin("inject", body).first, 200);
  }

  // The list has the same order as `proxy.requests()`, so a request count taken earlier is the
  // index of the first request made after it.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : proxy.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // The order of these members matters: the proxy is built on the running server, and Ann
  // registers through the proxy's URL, so that her requests pass the hooks the tests set.
  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  test::ServerProxy proxy{server};
  Registration ann = register_account(dir / "ann", proxy.url(), "ann", std::nullopt);
};

// The batch is handled and saved, then its acknowledgement fails: the pass fails, but the
// batch's events and the events queued before it reach the next pass, which acknowledges
// the batch before asking for more; nothing is raised twice.
TEST_F(Inbox, AFailedAcknowledgementLosesNoEventAndRaisesNoneTwice) {
  // Takes in whatever the registration left waiting, so the passes below report only what this
  // test puts in.
  sync_inbox(ann.client, true);
  std::atomic<int> fail_acks{1};
  proxy.set_before([&](const StubRequest& r) -> std::optional<StubResponse> {
    // The target is tested first, so other requests don't use up the one failure. The exchange
    // turns 1 into 0 on the first acknowledgement, and later ones go through.
    if (r.target.ends_with("/inbox/ack") && fail_acks.exchange(0) == 1)
      return StubResponse{500, R"({"error":"down","msg":"down"})", {}, std::nullopt};
    return std::nullopt;
  });
  inject_notice("delivery-failed");
  ann.client.alert("notice", "queued before the pass");

  // This pass throws instead of returning its events, so the alerts can be seen only in what a
  // later pass returns.
  EXPECT_NE(error_of([&] { sync_inbox(ann.client, true); }), "");
  const std::size_t before_second = proxy.requests().size();
  const auto second = sync_inbox(ann.client, true);
  const auto third = sync_inbox(ann.client, true);

  // The batch's alert comes before the one queued locally, although the local one was there before
  // the failed pass began.
  EXPECT_EQ(alerts_in(second), (std::vector<std::string>{"A message to a contact couldn't be "
                                                         "delivered.",
                                                         "queued before the pass"}));
  EXPECT_TRUE(alerts_in(third).empty()) << testing::PrintToString(alerts_in(third));
  const auto all = targets();
  ASSERT_GT(all.size(), before_second);
  EXPECT_TRUE(all[before_second].starts_with("POST ") && all[before_second].ends_with("/inbox/ack"))
      << "the saved batch is acknowledged first: " << all[before_second];
}

// Inbox batches and catch-up answers above 1,024 items are refused before any item is used;
// 1,024 are taken.
TEST_F(Inbox, AnswersBiggerThanAnyHonestServerGivesAreRefused) {
  JsonValue notice = JsonValue::object();
  notice.set("t", "hello");
  JsonValue inbox_item = JsonValue::object();
  inbox_item.set("cursor", "1");
  inbox_item.set("notice", notice);

  // The group has to exist in Ann's MLS state, at the hub and in her chat list before a catch-up
  // can be tried on it. The key returned by creating the MLS group is the one posted to the hub.
  const Bytes group = crypto::random_bytes(32);
  mls::GroupExtension ext;
  ext.kind = "group";
  ext.hub = ann.client.server;
  ext.admins = {ann.client.id};
  ext.since = {{ann.client.id, 0}};
  const Bytes key = mls::create_group(ann.client.mls, group, ext);
  JsonValue create = JsonValue::object();
  create.set("group", JsonValue::bytes(group));
  create.set("kind", "group");
  create.set("epoch-key", JsonValue::bytes(key));
  ann.client.api.request("POST", "groups/create", create);
  Chat chat;
  chat.kind = ChatKind::group;
  chat.group = group;
  ann.client.chats["g:" + json::base64url(group)] = chat;
  // Commits of an epoch the group isn't at are passed over, so only the count matters.
  JsonValue commit_item = JsonValue::object();
  commit_item.set("epoch", 99);
  commit_item.set("data", JsonValue::bytes(Bytes{1}));

  // The hook reads this through a reference, so one hook serves both cases as the loop changes the
  // number.
  std::atomic<std::size_t> count{0};
  proxy.set_before([&](const StubRequest& r) -> std::optional<StubResponse> {
    if (r.method == "GET" && r.target.ends_with("/inbox"))
      return many_items("items", count, inbox_item);
    if (r.method == "GET" && r.target.find("/commits?after=") != std::string::npos)
      return many_items("items", count, commit_item);
    // The items are made up here, so their acknowledgement is answered here too and doesn't reach
    // the real server. The `/inbox` test above doesn't match this longer target.
    if (r.target.ends_with("/inbox/ack"))
      return StubResponse{200, "{}", {{"Content-Type", "application/quendary+json"}}, {}};
    return std::nullopt;
  });

  struct Case {
    std::size_t count;
    std::string inbox_error;
    std::string catch_up_error;
  } cases[] = {
      {1024, "", ""},
      {1025, "the server sent 1025 inbox items at once, more than the 1024 a pass takes",
       "the hub sent 1025 commits in one catch-up answer, more than the 1024 taken at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    count = c.count;
    // Marks where this case's requests begin, so the acknowledgement of the 1,024 case isn't
    // counted for the 1,025 case.
    const std::size_t requests = proxy.requests().size();
    std::vector<ClientEvent> events;
    EXPECT_EQ(error_of([&] { events = sync_inbox(ann.client, true); }), c.inbox_error);
    // Each unknown notice gives one note: 1,024 items give 1,024 notes. With 1,025 the pass throws
    // before the assignment, so `events` stays empty and the count is 0.
    EXPECT_EQ(notes_in(events), c.inbox_error.empty() ? c.count : 0u);
    EXPECT_TRUE(ann.client.events.empty()) << "a refused batch raises nothing";
    bool acked = false;
    const auto all = targets();
    for (std::size_t i = requests; i < all.size(); ++i) acked |= all[i].ends_with("/inbox/ack");
    EXPECT_EQ(acked, c.inbox_error.empty()) << "a refused batch isn't acknowledged";

    std::vector<ClientEvent> caught;
    EXPECT_EQ(error_of([&] { groups::catch_up(ann.client, group, caught); }), c.catch_up_error);
    // The epoch stays 0 in both cases: the 1,024 commits are for epoch 99 and are passed over, and
    // the 1,025 are refused.
    EXPECT_EQ(mls::group_epoch(ann.client.mls, group), 0u);
  }
}

}  // namespace
}  // namespace corvane::client
