/*
 * Runs move_hub against stub servers on localhost and checks what a failed move leaves behind. The
 * commit is carried by a send, which the stub answers as the hub would, while the registration and
 * its withdrawal go to the account's own homeserver. The stub plays both roles, so each step can
 * be told apart by the request path. The group starts at epoch 0 with another hub, and both tests
 * check that epoch to show that no commit was merged.
 */
#include "core/client/groups/hub_move.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::groups {
namespace {

using test::error_of;

// A group hubbed elsewhere, of which this account is the admin, and a homeserver stub whose
// answers to the commit and to the withdrawal each case sets.
class HubMove : public ::testing::Test {
 protected:
  // The move needs a real MLS group and a chat that points at it under the same key. The account
  // is the only admin, and its since entry is 0, the epoch the group starts in.
  void SetUp() override {
    mls::GroupExtension extension;
    extension.kind = "group";
    extension.hub = "elsewhere.test";
    extension.admins = {client.id};
    extension.since = {{client.id, 0}};
    mls::create_group(client.mls, group_id, extension);
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = group_id;
    client.chats[key] = chat;
  }

  // Matches a part of the request target, so a query string or a path prefix doesn't matter.
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : stub.requests())
      if (r.target.find(path) != std::string::npos) ++n;
    return n;
  }

  // The stub and the directory come before the client because members are initialized in this
  // order and the client takes the URL and path of both.
  test::HttpStub stub;
  test::TempDir dir;
  Client client = test::offline_client(dir / "profile", "me.hs1.test", stub.url());
  const Bytes group_id = Bytes(32, 0x42);
  const ChatKey key = "g:" + json::base64url(group_id);
};

TEST_F(HubMove, AFailedCommitWithdrawsTheRegistrationAndTriesLostRacesAFewTimes) {
  struct Case {
    const char* name;
    const char* refusal;     // the hub's reason for every commit
    int withdraw_status;     // the own homeserver's answer to the withdrawal
    std::string error;       // how the move ends (a prefix)
    std::size_t registrations;
  };
  // A stale epoch is the one refusal here that is tried again: four tries, so four registrations.
  // Any other reason ends the move after the first.
  const std::vector<Case> cases = {
      {"races lost every time", "stale-epoch", 200,
       "other changes to the group got to its hub first 4 times in a row", 4},
      {"refused", "wrong-epoch-key", 200, "hub rejected the commit: wrong-epoch-key", 1},
      {"refused, withdrawal refused", "wrong-epoch-key", 404,
       "hub rejected the commit: wrong-epoch-key; your homeserver still holds the group, which "
       "couldn't be withdrawn (",
       1},
  };
  for (const auto& c : cases) {
    // Each case has its own server and client, so request counts start from zero. Of the fixture,
    // only the group ID and the chat key are used.
    test::HttpStub server;
    test::TempDir folder;
    Client moving = test::offline_client(folder / "profile", "me.hs1.test", server.url());
    mls::GroupExtension extension;
    extension.kind = "group";
    extension.hub = "elsewhere.test";
    extension.admins = {moving.id};
    mls::create_group(moving.mls, group_id, extension);
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = group_id;
    moving.chats[key] = chat;
    server.set_handler([&](const test::StubRequest& r) -> test::StubResponse {
      if (r.target.find("groups/unregister") != std::string::npos)
        return c.withdraw_status == 200
                   ? test::StubResponse{200, "{}", {}, std::nullopt}
                   : test::StubResponse{404, R"({"error":"not-registered","msg":"no"})", {},
                                        std::nullopt};
      if (r.target.find("/send") != std::string::npos)
        return {200, std::string(R"({"results":[{"status":"rejected","error":")") + c.refusal +
                         R"(","msg":"no"}]})",
                {}, std::nullopt};
      // An empty commit list gives the client nothing to apply, so no one else's commit moves the
      // group past epoch 0 between tries.
      if (r.target.find("/commits") != std::string::npos) return {200, R"({"items":[]})", {}, {}};
      return {200, "{}", {}, std::nullopt};
    });
    const std::string error = error_of([&] { move_hub(moving, key); });
    // Only the start is compared, as the withdrawal failure ends with details in brackets.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    std::size_t registrations = 0, withdrawals = 0, memberships = 0;
    // The three paths can't be confused: "groups/unregister" doesn't contain "groups/register".
    for (const auto& r : server.requests()) {
      if (r.target.find("groups/create") != std::string::npos) ++registrations;
      if (r.target.find("groups/unregister") != std::string::npos) ++withdrawals;
      if (r.target.find("groups/register") != std::string::npos) ++memberships;
    }
    EXPECT_EQ(registrations, c.registrations) << c.name;
    // Every registration is matched by one withdrawal attempt, even when the homeserver refuses
    // it.
    EXPECT_EQ(withdrawals, c.registrations) << c.name;
    // Each withdrawal that went through gives the account its membership record back.
    EXPECT_EQ(memberships, c.withdraw_status == 200 ? c.registrations : 0) << c.name;
    // The group and the chat are as before the move.
    EXPECT_EQ(mls::group_epoch(moving.mls, group_id), 0u) << c.name;
    EXPECT_EQ(mls::group_extension(moving.mls, group_id).hub, "elsewhere.test") << c.name;
    EXPECT_EQ(moving.chats.at(key).fail_since, 0u) << c.name;
    EXPECT_TRUE(moving.chats.at(key).messages.empty()) << c.name;
  }
}

TEST_F(HubMove, RefusedRegistrationDropsTheStagedCommit) {
  // The 409 answers the first request, the registration, so the move ends before a commit is sent.
  stub.queue({409, R"({"error":"group-exists","msg":"taken"})", {}, std::nullopt});
  const std::string error = error_of([&] { move_hub(client, key); });
  EXPECT_EQ(error.rfind("your homeserver couldn't take over the group (", 0), 0u) << error;
  EXPECT_EQ(count("/send"), 0u);
  EXPECT_EQ(mls::group_epoch(client.mls, group_id), 0u);
}

}  // namespace
}  // namespace corvane::client::groups
