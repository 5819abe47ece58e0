/*
 * Checks when a group chat counts as stuck and how the member list and extension are read from its
 * MLS group, with a client that has no server. The stuck tests write the deciding fields straight
 * into client.chats and ask by key, once with a time passed in and once through the platform
 * clock. The member tests need more: SetUp builds a real group in client.mls, merges the commit
 * that adds the others, and only then stores the chat that points at it. Their rows join three
 * sources: the group's devices, its extension and the handles and states in client.peers.
 */
#include "core/client/groups/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::groups {
namespace {

using test::error_of;

// Handed to is_stuck_at as the current time, so the cases can sit exactly on a limit without
// depending on when the test runs.
constexpr std::uint64_t now = 1'800'000'000;

Bytes pub(const crypto::Secret& device) {
  const auto key = crypto::ed25519::public_key(device);
  return Bytes(key.begin(), key.end());
}

class StateTest : public ::testing::Test {
 protected:
  // The client's profile lies inside this directory, so it has to be declared first: it is then
  // made before the client and removed after it.
  test::TempDir dir;
  Client client = test::offline_client(dir / "profile");
};

// Both limits include their end: at now - 3'600 failing is stuck, at now - 3'599 it isn't, and
// 86'400 against 86'399 does the same for undecided. Zero means unset rather than very long ago,
// and any frozen text is enough by itself. A time to come must not count either: in unsigned
// arithmetic now - (now + 10) wraps to a huge number that would pass both limits.
TEST_F(StateTest, StuckWhenFrozenOrFailingAnHourOrUndecidedADay) {
  struct Case {
    const char* name;
    std::string frozen;
    std::uint64_t fail_since;
    std::uint64_t undecided_since;
    bool stuck;
  };
  const std::vector<Case> cases = {
      {"in step", "", 0, 0, false},
      {"frozen, times unset", "rule broken", 0, 0, true},
      {"frozen, times recent", "rule broken", now - 5, now - 5, true},
      {"failing exactly an hour", "", now - 3'600, 0, true},
      {"failing just under an hour", "", now - 3'599, 0, false},
      {"failing for two days", "", now - 172'800, 0, true},
      {"failing since a time to come", "", now + 10, 0, false},
      {"undecided exactly a day", "", 0, now - 86'400, true},
      {"undecided just under a day", "", 0, now - 86'399, false},
      {"undecided since a time to come", "", 0, now + 10, false},
      {"both just under", "", now - 3'599, now - 86'399, false},
      {"failing just under, undecided a day", "", now - 3'599, now - 86'400, true},
  };
  for (const auto& c : cases) {
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = Bytes(32, 0x11);
    chat.frozen = c.frozen;
    chat.fail_since = c.fail_since;
    chat.undecided_since = c.undecided_since;
    // Overwrites the chat of the case before, so nothing carries over between cases.
    client.chats["g:x"] = chat;
    EXPECT_EQ(is_stuck_at(client, "g:x", now), c.stuck) << c.name;
    // A key differing only in case is another chat.
    EXPECT_FALSE(is_stuck_at(client, "g:X", now)) << c.name;
  }
  client.chats.clear();
  EXPECT_FALSE(is_stuck_at(client, "g:x", now)) << "no such chat";
}

// is_stuck takes no time, so the cases count back from platform::now(). Only fail_since is set,
// which leaves it alone to decide the answer.
TEST_F(StateTest, StuckReadsTheCorrectedClock) {
  // Margins of a day: no clock tick between the test and the query can change the answer.
  const std::uint64_t t = platform::now();
  struct Case {
    const char* name;
    std::uint64_t fail_since;
    bool stuck;
  };
  const std::vector<Case> cases = {
      {"failing for a day", t - 86'400, true},
      {"failing for a second", t - 1, false},
  };
  for (const auto& c : cases) {
    Chat chat;
    chat.kind = ChatKind::group;
    chat.fail_since = c.fail_since;
    client.chats["g:x"] = chat;
    EXPECT_EQ(is_stuck(client, "g:x"), c.stuck) << c.name;
  }
}

// A group of four people: this account with one device, bob with three, carol and dave
// with one each; `since` as the test sets it in the extension the commit carries.
class GroupMembers : public StateTest {
 protected:
  void SetUp() override {
    // The three states differ so that the last flag of a row can be told apart: only bob, a
    // contact, is expected to have it.
    client.peers[bob] = Peer{"bob", std::nullopt, PeerState::contact};
    client.peers[carol] = Peer{"carol", std::nullopt, PeerState::pending_out};
    client.peers[dave] = Peer{"dave", std::nullopt, PeerState::blocked};
    mls::GroupExtension first;
    first.kind = "group";
    first.hub = "hs1.test";
    first.admins = {client.id};
    mls::create_group(client.mls, group_id, first);
    mls::GroupExtension next = first;
    next.admins = {bob, client.id};
    // This account has no entry: it sorts first, with 0. Carol and dave share an epoch, so
    // their handles decide, whatever the order of their IDs.
    next.since = {{bob, 1}, {carol, 2}, {dave, 2}};
    // Takes one key package per device, not per person: bob's three packages must later fold into
    // one row with a count of 3.
    mls::commit_members(client.mls, group_id,
                        {package(bob, bob1), package(bob, bob2), package(bob, bob3),
                         package(carol, carol1), package(dave, dave1)},
                        {}, next);
    // The added devices and the new extension take effect only here; without the merge the group
    // would still hold this account alone.
    mls::merge_pending_commit(client.mls, group_id);
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = group_id;
    client.chats[key] = chat;
  }

  // Each device gets a context of its own, dropped on return. That is enough here, as these
  // devices only have to be listed in the group, not to read or send in it.
  Bytes package(const std::string& id, const crypto::Secret& device) {
    auto ctx = mls::new_context(id, device, pub(device));
    return mls::new_key_package(ctx, false);
  }

  // Made afresh for each test, so their order is not fixed and no expectation may rest on it.
  const std::string bob = test::fresh_identity_id();
  const std::string carol = test::fresh_identity_id();
  const std::string dave = test::fresh_identity_id();
  const crypto::Secret bob1 = crypto::ed25519::generate(), bob2 = crypto::ed25519::generate(),
                       bob3 = crypto::ed25519::generate(), carol1 = crypto::ed25519::generate(),
                       dave1 = crypto::ed25519::generate();
  const Bytes group_id = Bytes(32, 0x42);
  // Reads group_id, which therefore has to be declared above it.
  const ChatKey key = "g:" + json::base64url(group_id);
};

TEST_F(GroupMembers, SortedBySinceThenHandleWithDevicesAndFlags) {
  // Fields are ID, handle, number of devices, since, admin and contact. Carol and dave tie on 2,
  // so "carol" comes before "dave".
  const std::vector<GroupMember> want = {
      {client.id, handle_of(client, client.id), 1, 0, true, false},
      {bob, "bob", 3, 1, true, true},
      {carol, "carol", 1, 2, false, false},
      {dave, "dave", 1, 2, false, false},
  };
  EXPECT_EQ(members(client, key), want);
}

TEST_F(GroupMembers, HandlesDecideEqualSinceWhateverTheIdOrder) {
  // Renaming swaps which of the two comes first by handle, while their IDs stay put.
  client.peers[carol].handle = "zed";
  const auto rows = members(client, key);
  // Has to stop the test on a wrong count, since the next lines index up to row 3.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].id, dave);
  EXPECT_EQ(rows[3].id, carol);
  EXPECT_EQ(rows[3].handle, "zed");
}

// Covers a chat with no group set and one whose group isn't in client.mls. members() throws for
// both, while chat_group_extension() returns nullopt for them and for an unknown key, so its
// callers must test the result.
TEST_F(GroupMembers, ChatsWithoutAGroupAreRefused) {
  Chat no_group;
  no_group.kind = ChatKind::group;
  client.chats["g:empty"] = no_group;
  Chat lost;
  lost.kind = ChatKind::group;
  lost.group = Bytes(32, 0x99);
  client.chats["g:lost"] = lost;
  EXPECT_EQ(error_of([&] { members(client, "g:empty"); }), "no such group");
  EXPECT_NE(error_of([&] { members(client, "g:lost"); }), "") << "a group the store lacks";
  EXPECT_EQ(chat_group_extension(client, "g:empty"), std::nullopt);
  EXPECT_EQ(chat_group_extension(client, "g:lost"), std::nullopt);
  EXPECT_EQ(chat_group_extension(client, "g:none"), std::nullopt);
  const auto extension = chat_group_extension(client, key);
  ASSERT_TRUE(extension);
  // The list comes back in the order SetUp gave it, and from the merged commit: the extension the
  // group was created with named only this account.
  EXPECT_EQ(extension->admins, (std::vector<std::string>{bob, client.id}));
}

}  // namespace
}  // namespace corvane::client::groups
