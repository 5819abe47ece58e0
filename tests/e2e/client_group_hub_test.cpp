// Moving a group's hub to an admin's own homeserver, followed by every device through the
// real inbox pass, and a move that doesn't go through being tried again.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/client/content/content.h"
#include "core/client/groups/add.h"
#include "core/client/groups/hub_move.h"
#include "core/client/groups/settings.h"
#include "core/client/inbox.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_chat.h"
#include "tests/e2e/support/group_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::client {
namespace {

using test::error_of;
using test::group_key;
using test::notes_of;

std::size_t count_notes(const Client& c, const std::string& key, const std::string& text) {
  const auto notes = notes_of(c, key);
  return static_cast<std::size_t>(std::count(notes.begin(), notes.end(), text));
}

// Ann hubs the group on hs1, where Cat and Dan are too; Bob, on hs2 with two devices, is
// made an admin.
class HubMove : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    ann = std::make_unique<Registration>(make(servers.hs1, "ann"));
    cat = std::make_unique<Registration>(make(servers.hs1, "cat"));
    dan = std::make_unique<Registration>(make(servers.hs1, "dan"));
    bob = test::multi_device(servers.hs2, dir.path(), "bob", 2);
    test::know_each_other(everyone());
    for (Client* a : everyone())
      for (Client* b : everyone())
        a->chain_homes[b->id] = b->handle.substr(b->handle.find('.') + 1);
    group = test::make_group_chat(ann->client, {&bob[0], &bob[1], &cat->client, &dan->client});
    key = group_key(group);
    test::sync_until_quiet(everyone());
    groups::set_admin(ann->client, key, bob[0].handle, true);
    test::sync_until_quiet(everyone());
  }

  Registration make(test::RunningServer& server, std::string_view name) {
    return register_account(dir / std::string(name), server.url(), name, std::nullopt);
  }

  std::vector<Client*> everyone() {
    std::vector<Client*> all = {&ann->client, &cat->client, &dan->client};
    for (Client& b : bob) all.push_back(&b);
    return all;
  }

  std::string extension_of(Client& c) {
    return mls::serialize_group_extension(mls::group_extension(c.mls, group));
  }

  // Every device is at the same epoch and extension, hubbed on hs2, and shows the move once;
  // then each device's message reaches every other device.
  void expect_moved() {
    const std::string extension = extension_of(bob[0]);
    for (Client* c : everyone()) {
      SCOPED_TRACE(c->handle);
      EXPECT_EQ(extension_of(*c), extension);
      EXPECT_EQ(mls::group_extension(c->mls, group).hub, "hs2.test");
      EXPECT_EQ(mls::epoch_authenticator(c->mls, group),
                mls::epoch_authenticator(bob[0].mls, group));
      const std::string note = c->id == bob[0].id
                                   ? "You moved this group to hs2.test"
                                   : "@" + bob[0].handle + " moved this group to hs2.test";
      EXPECT_EQ(count_notes(*c, key, note), 1u) << testing::PrintToString(notes_of(*c, key));
    }
    const std::vector<Client*> all = everyone();
    for (std::size_t i = 0; i < all.size(); ++i)
      content::send_text(*all[i], key, "from device " + std::to_string(i));
    test::sync_until_quiet(all);
    for (Client* c : all) {
      SCOPED_TRACE(c->handle);
      const auto& messages = c->chats.at(key).messages;
      for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string body = "from device " + std::to_string(i);
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const Message& m) {
          return m.body == body;
        })) << body;
      }
    }
  }

  test::TempDir dir;
  test::TwoServers servers;
  std::unique_ptr<Registration> ann, cat, dan;
  std::vector<Client> bob;
  Bytes group;
  std::string key;
};

TEST_F(HubMove, EveryDeviceFollowsTheMoveAndTalksThroughTheNewHub) {
  ASSERT_EQ(mls::group_extension(bob[0].mls, group).hub, "hs1.test");
  groups::move_hub(bob[0], key);
  EXPECT_EQ(mls::group_extension(bob[0].mls, group).hub, "hs2.test");
  test::sync_until_quiet(everyone());
  expect_moved();
}

// The old hub refuses the move's commit on every try: the move gives up, the group stays on
// hs1 and hs2 holds nothing of it, so the next move goes through.
TEST_F(HubMove, AMoveRefusedEveryTimeLeavesNothingAndCanBeTriedAgain) {
  const std::string before = extension_of(bob[0]);
  const std::uint64_t epoch = mls::group_epoch(bob[0].mls, group);
  ASSERT_EQ(
      servers.hs1.admin("stale-epoch", test::object({{"count", groups::max_move_tries}})).first,
      200);
  EXPECT_NE(error_of([&] { groups::move_hub(bob[0], key); }).find("try moving it again later"),
            std::string::npos);
  EXPECT_EQ(extension_of(bob[0]), before);
  EXPECT_EQ(mls::group_epoch(bob[0].mls, group), epoch);
  EXPECT_EQ(count_notes(bob[0], key, "You moved this group to hs2.test"), 0u);

  groups::move_hub(bob[0], key);
  test::sync_until_quiet(everyone());
  expect_moved();
}

// Eve is on Bob's server too: a withdrawn move must free the group ID there though she is
// registered in the group, or the next move would find it taken.
TEST_F(HubMove, AMoveWithdrawnWhileOthersOfTheNewHubAreInTheGroupGoesThroughNextTime) {
  Registration eve = make(servers.hs2, "eve");
  std::vector<Client*> all = everyone();
  all.push_back(&eve.client);
  test::know_each_other(all);
  for (Client* a : all) {
    a->chain_homes[eve.client.id] = "hs2.test";
    eve.client.chain_homes[a->id] = a->handle.substr(a->handle.find('.') + 1);
  }
  ASSERT_EQ(groups::add_member(ann->client, key, eve.client.handle), "added");
  test::sync_until_quiet(all);
  ASSERT_TRUE(eve.client.chats.contains(key));

  ASSERT_EQ(
      servers.hs1.admin("stale-epoch", test::object({{"count", groups::max_move_tries}})).first,
      200);
  EXPECT_NE(error_of([&] { groups::move_hub(bob[0], key); }).find("try moving it again later"),
            std::string::npos);
  groups::move_hub(bob[0], key);
  test::sync_until_quiet(all);
  expect_moved();
  EXPECT_EQ(extension_of(eve.client), extension_of(bob[0]));
}

}  // namespace
}  // namespace corvane::client
