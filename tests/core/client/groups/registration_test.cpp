/*
 * Runs create_registered_group against a stub HTTP server that plays back scripted answers, then
 * compares what was asked, what was returned and what stayed in the client's MLS store. A case
 * queues its answers, makes the call through error_of and reads the recorded requests back from
 * the stub. A 409 for a taken ID must lead to another try with a fresh ID, up to five in all,
 * while a 500 must end the call at once.
 */
#include "core/client/groups/registration.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::groups {
namespace {

test::StubResponse taken() {
  return {409, R"({"error":"group-exists","msg":"that group ID is taken"})", {}, std::nullopt};
}
test::StubResponse registered() { return {200, "{}", {}, std::nullopt}; }
test::StubResponse broken() {
  return {500, R"({"error":"internal","msg":"disk full"})", {}, std::nullopt};
}

mls::GroupExtension first_extension(const Client& client) {
  mls::GroupExtension ext;
  ext.kind = "group";
  ext.hub = client.server;
  ext.admins = {client.id};
  ext.since = {{client.id, 0}};
  return ext;
}

// The server answers from `answers` in order; every request is recorded.
TEST(CreateRegisteredGroup, DrawsANewIdOnlyWhileTheServerAnswersTaken) {
  struct Case {
    std::string name;
    std::vector<test::StubResponse> answers;
    std::size_t requests;
    std::string error;  // "" when the group is registered under the last ID asked for
  };
  // The third case queues seven refusals although five requests are expected, so a limit set too
  // high shows up as a sixth or seventh request.
  const std::vector<Case> cases = {
      {"registered at once", {registered()}, 1, ""},
      {"taken, then registered", {taken(), registered()}, 2, ""},
      {"taken every time",
       {taken(), taken(), taken(), taken(), taken(), taken(), taken()},
       5,
       "the server refused 5 group IDs in a row"},
      {"another failure is not retried", {broken(), registered()}, 1, "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpStub stub;
    for (const auto& answer : c.answers) stub.queue(answer);
    test::TempDir dir;
    Client client = test::offline_client(dir.path(), "me.hs1.test", stub.url());
    const auto store_before = client.mls.store().entries();

    Bytes group;
    const std::string error =
        test::error_of([&] { group = create_registered_group(client, first_extension(client)); });
    if (c.error.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_NE(error.find(c.error), std::string::npos) << error;

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), c.requests);
    std::set<Bytes> asked;
    for (const auto& r : requests) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_TRUE(r.target.ends_with("/groups/create")) << r.target;
      const json::JsonValue body = json::parse(r.body);
      EXPECT_EQ(json::get_text(body, "kind"), "group");
      EXPECT_EQ(json::get_bytes(body, "epoch-key").size(), 32u);
      const Bytes id = json::get_bytes(body, "group");
      EXPECT_EQ(id.size(), 32u);
      asked.insert(id);
    }
    // The set drops duplicates, so its size matches the request count only if no ID was sent
    // twice.
    EXPECT_EQ(asked.size(), requests.size()) << "a refused ID was asked for again";

    // No MLS group stays behind under an ID the server didn't take.
    for (const auto& r : requests) {
      const Bytes id = json::get_bytes(json::parse(r.body), "group");
      // After a success just the returned ID may have a group: with two requests, group_epoch must
      // fail for the first ID and work for the second. After a failure it must fail for both
      // kinds.
      const bool kept = c.error.empty() && id == group;
      EXPECT_EQ(test::error_of([&] { mls::group_epoch(client.mls, id); }).empty(), kept);
    }
    if (c.error.empty()) {
      EXPECT_EQ(group, json::get_bytes(json::parse(requests.back().body), "group"));
      EXPECT_EQ(mls::group_extension(client.mls, group).admins, std::vector{client.id});
    } else {
      // A failed call has to leave the whole store as it was, not just lack a group that can be
      // looked up by ID.
      EXPECT_EQ(client.mls.store().entries(), store_before);
    }
  }
}

}  // namespace
}  // namespace corvane::client::groups
