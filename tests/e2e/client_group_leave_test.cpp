// Removing people from a group chat and leaving it, on real test servers: each operation is
// the user's own call, and every other device takes its effects through its real inbox pass.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/client/contacts/contacts.h"
#include "core/client/groups/leave.h"
#include "core/client/groups/membership.h"
#include "core/client/groups/settings.h"
#include "core/client/inbox.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_chat.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/three_people.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using test::notes_of;

using test::error_of;
using test::group_key;
using test::people;

std::size_t count_notes(const Client& c, const std::string& key, std::string_view text) {
  const auto notes = notes_of(c, key);
  return static_cast<std::size_t>(std::count(notes.begin(), notes.end(), text));
}

std::size_t notes_naming(const Client& c, const std::string& key, std::string_view who) {
  const auto notes = notes_of(c, key);
  return static_cast<std::size_t>(std::count_if(
      notes.begin(), notes.end(), [&](const std::string& n) { return n.find(who) != n.npos; }));
}

std::vector<std::string> admins(Client& c, const Bytes& group) {
  return mls::group_extension(c.mls, group).admins;
}

class GroupLeave : public test::ThreePeople {
 protected:
  // Ann's group with Bob and both of Cat's devices, Ann its only admin, everyone in step.
  void make_group() {
    group = test::make_group_chat(ann.client, {&bob.client, &cat[0], &cat[1]});
    key = group_key(group);
    test::sync_until_quiet(everyone());
  }

  // Every device still in the group is at the same epoch and agrees on its people and admins.
  void expect_agreement(const std::vector<Client*>& devices, const std::set<std::string>& who,
                        const std::vector<std::string>& leaders) {
    const std::uint64_t epoch = mls::group_epoch(devices.front()->mls, group);
    const Bytes authenticator = mls::epoch_authenticator(devices.front()->mls, group);
    for (Client* c : devices) {
      SCOPED_TRACE(c->handle);
      EXPECT_EQ(c->chats.at(key).frozen, "");
      EXPECT_FALSE(c->chats.at(key).left);
      EXPECT_EQ(mls::group_epoch(c->mls, group), epoch);
      EXPECT_EQ(mls::epoch_authenticator(c->mls, group), authenticator);
      EXPECT_EQ(people(*c, group), who);
      EXPECT_EQ(admins(*c, group), leaders);
    }
  }

  Bytes group;
  std::string key;
};

TEST_F(GroupLeave, RemovingAPersonTakesAllTheirDevicesInOneCommitAndNamesThemOnce) {
  make_group();
  const std::uint64_t epoch = mls::group_epoch(ann.client.mls, group);

  groups::remove_member(ann.client, key, "@Cat.hs1.test");
  EXPECT_EQ(mls::group_epoch(ann.client.mls, group), epoch + 1) << "one commit for both devices";
  EXPECT_EQ(count_notes(ann.client, key, "You removed @cat.hs1.test"), 1u);
  EXPECT_EQ(notes_naming(ann.client, key, "cat.hs1.test"), 1u)
      << testing::PrintToString(notes_of(ann.client, key));
  EXPECT_EQ(store::load_profile(ann.client.folder).chats.at(key).messages,
            ann.client.chats.at(key).messages)
      << "the profile is saved";

  test::sync_until_quiet(everyone());
  expect_agreement({&ann.client, &bob.client}, {ann.client.id, bob.client.id}, {ann.client.id});
  EXPECT_EQ(count_notes(bob.client, key, "@ann.hs1.test removed @cat.hs1.test"), 1u);
  EXPECT_EQ(notes_naming(bob.client, key, "cat.hs1.test"), 1u)
      << testing::PrintToString(notes_of(bob.client, key));
  for (Client* c : {&cat[0], &cat[1]}) {
    SCOPED_TRACE(c->handle);
    EXPECT_TRUE(c->chats.at(key).left);
    EXPECT_EQ(count_notes(*c, key, "@ann.hs1.test removed you from the group"), 1u);
  }
}

TEST_F(GroupLeave, RefusedRemovalsSendNothing) {
  make_group();
  struct Case {
    const char* name;
    Client* by;
    std::string who;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a member who isn't an admin", &bob.client, "cat.hs1.test",
       "only an admin can remove people"},
      {"the admin removing themself", &ann.client, "@ann.hs1.test", "to leave, use Leave group"},
      {"the admin by identity ID", &ann.client, ann.client.id, "to leave, use Leave group"},
      {"a member removing themself", &bob.client, "bob.hs1.test", "to leave, use Leave group"},
      {"someone not in the group", &ann.client, "@@zed.hs1.test",
       "@zed.hs1.test isn't in this group"},
  };
  const std::uint64_t epoch = mls::group_epoch(ann.client.mls, group);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t notes = notes_of(*c.by, key).size();
    EXPECT_EQ(error_of([&] { groups::remove_member(*c.by, key, c.who); }), c.error);
    EXPECT_EQ(mls::group_epoch(c.by->mls, group), epoch);
    EXPECT_EQ(notes_of(*c.by, key).size(), notes);
  }
  for (Client* c : everyone()) EXPECT_TRUE(test::inbox_items(*c).empty()) << c->handle;
}

// The first person Ann adds has stood longest; the second has the smaller identity ID, so a
// hand-over by ID order alone would pick the wrong one.
TEST_F(GroupLeave, TheOnlyAdminLeavingHandsAdminToTheLongestStandingMemberFirst) {
  const bool bob_first = bob.client.id > cat[0].id;
  Client& first = bob_first ? bob.client : cat[0];
  const std::string first_handle = bob_first ? "@bob.hs1.test" : "@cat.hs1.test";
  std::vector<Client*> first_devices =
      bob_first ? std::vector<Client*>{&bob.client} : std::vector<Client*>{&cat[0], &cat[1]};
  std::vector<Client*> second_devices =
      bob_first ? std::vector<Client*>{&cat[0], &cat[1]} : std::vector<Client*>{&bob.client};
  group = test::make_group_chat(ann.client, first_devices);
  key = group_key(group);
  Client& second = *second_devices.front();
  std::vector<Bytes> packages =
      contacts::claim_key_packages(ann.client, second.id, {}, std::nullopt);
  groups::membership_commit(ann.client, group, packages, {});
  test::sync_until_quiet(everyone());
  ASSERT_LT(mls::group_extension(ann.client.mls, group).since.at(first.id),
            mls::group_extension(ann.client.mls, group).since.at(second.id));
  const std::uint64_t epoch = mls::group_epoch(ann.client.mls, group);

  groups::leave_group(ann.client, key);
  // The hand-over is taken before the proposal goes out, so the proposal is of the next epoch.
  EXPECT_EQ(mls::group_epoch(ann.client.mls, group), epoch + 1);
  EXPECT_EQ(admins(ann.client, group), std::vector<std::string>{first.id});
  EXPECT_TRUE(ann.client.chats.at(key).leaving);
  EXPECT_EQ(count_notes(ann.client, key, "You left the group"), 1u);
  EXPECT_TRUE(store::load_profile(ann.client.folder).chats.at(key).leaving);

  test::sync_until_quiet(everyone());
  std::vector<Client*> remaining = first_devices;
  remaining.insert(remaining.end(), second_devices.begin(), second_devices.end());
  expect_agreement(remaining, {bob.client.id, cat[0].id}, {first.id});
  EXPECT_EQ(mls::group_epoch(first.mls, group), epoch + 2) << "the leave was committed";
  EXPECT_EQ(count_notes(first, key, "@ann.hs1.test made you an admin"), 1u)
      << testing::PrintToString(notes_of(first, key));
  EXPECT_EQ(count_notes(second, key, "@ann.hs1.test made " + first_handle + " an admin"), 1u)
      << testing::PrintToString(notes_of(second, key));
  for (Client* c : remaining) EXPECT_EQ(count_notes(*c, key, "@ann.hs1.test left the group"), 1u);
  EXPECT_TRUE(ann.client.chats.at(key).left);
  EXPECT_FALSE(ann.client.chats.at(key).leaving);
}

TEST_F(GroupLeave, OneOfTwoAdminsLeavesWithoutAHandOver) {
  make_group();
  groups::set_admin(ann.client, key, "bob.hs1.test", true);
  test::sync_until_quiet(everyone());
  const std::uint64_t epoch = mls::group_epoch(ann.client.mls, group);
  const std::size_t bobs_notes = notes_of(bob.client, key).size();

  groups::leave_group(ann.client, key);
  EXPECT_EQ(mls::group_epoch(ann.client.mls, group), epoch) << "only the proposal went out";
  EXPECT_EQ(admins(ann.client, group), (std::vector<std::string>{ann.client.id, bob.client.id}));

  test::sync_until_quiet(everyone());
  expect_agreement({&bob.client, &cat[0], &cat[1]}, {bob.client.id, cat[0].id}, {bob.client.id});
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), epoch + 1);
  const auto notes = notes_of(bob.client, key);
  EXPECT_EQ(std::vector<std::string>(notes.begin() + static_cast<std::ptrdiff_t>(bobs_notes),
                                     notes.end()),
            std::vector<std::string>{"@ann.hs1.test left the group"});
}

TEST_F(GroupLeave, AfterLeavingTheGroupsOperationsRefuseTheChat) {
  make_group();
  groups::leave_group(ann.client, key);
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"remove", [&] { groups::remove_member(ann.client, key, "bob.hs1.test"); }},
      {"leave", [&] { groups::leave_group(ann.client, key); }},
      {"admin", [&] { groups::set_admin(ann.client, key, "bob.hs1.test", true); }},
      {"name", [&] { groups::set_meta(ann.client, key, "Late", std::nullopt); }},
      {"picture", [&] { groups::set_picture(ann.client, key, std::nullopt); }},
  };
  for (const auto& [name, call] : cases) EXPECT_EQ(error_of(call), "you left this group") << name;
  EXPECT_EQ(count_notes(ann.client, key, "You left the group"), 1u);
}

// Dan's group holds only Dan's two devices. Leaving is the account's: nobody else would carry
// out a proposal, so the group is released at once, other devices of Dan's or not.
TEST(GroupLeaveAlone, TheLastPersonLeavingReleasesTheGroupAndSendsNoProposal) {
  platform::set_clock_offset(0);
  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  std::vector<Client> dan = test::multi_device(server, dir.path(), "dan", 2);
  const Bytes group = test::create_group(dan[0]);
  const std::string key = group_key(group);
  groups::membership_commit(
      dan[0], group,
      contacts::claim_key_packages(dan[0], dan[0].id, {dan[1].device_key}, std::nullopt), {});
  test::sync_until_quiet({&dan[0], &dan[1]});
  ASSERT_TRUE(dan[1].chats.contains(key));
  ASSERT_EQ(mls::group_members(dan[0].mls, group).size(), 2u);
  const std::uint64_t epoch = mls::group_epoch(dan[0].mls, group);

  groups::leave_group(dan[0], key);
  const Chat& chat = dan[0].chats.at(key);
  EXPECT_TRUE(chat.left);
  EXPECT_FALSE(chat.leaving);
  EXPECT_EQ(notes_of(dan[0], key).back(), "You left the group");
  EXPECT_TRUE(store::load_profile(dan[0].folder).chats.at(key).left);
  EXPECT_EQ(mls::group_epoch(dan[0].mls, group), epoch);
  EXPECT_TRUE(test::inbox_items(dan[1]).empty()) << "no proposal went out";

  // The account's server no longer counts it in the group: a second release finds nothing.
  json::JsonValue body = json::JsonValue::object();
  body.set("group", json::JsonValue::bytes(group));
  const Error again =
      test::thrown_error([&] { dan[1].api.request("POST", "groups/unregister", body); });
  ASSERT_NE(again.api_error(), nullptr) << again.message();
  EXPECT_EQ(again.api_error()->code, "not-registered");
}

}  // namespace
}  // namespace corvane::client
