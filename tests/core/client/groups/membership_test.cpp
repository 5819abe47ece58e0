/*
 * Checks how a membership commit is planned and when it is refused. membership_after works out who
 * is in the group and how many devices remain, next_membership_extension turns the people before
 * and after into the new admin list and since map, and membership_commit enforces the limits on
 * the result. The first two are tested with plain values, the last with a real client and MLS
 * group. Since values are epochs, and an admin list that would end up empty is refilled from the
 * longest-standing members.
 */
#include "core/client/groups/membership.h"

#include <gtest/gtest.h>

#include "core/client/groups/rules.h"
#include "crypto/ed25519.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::groups {
namespace {

// The names sort in this order, which the cases with equal since values rely on.
const std::string ann = "qd:ann", ben = "qd:ben", cat = "qd:cat", dan = "qd:dan";

// Entries far enough from any clock this runs under: one long expired, one far ahead.
constexpr std::uint64_t long_expired = 1'000;
constexpr std::uint64_t far_ahead = 4'000'000'000;

// The default kind is "group", as the admin rules tested here apply to groups; cases on direct
// chats pass "direct".
mls::GroupExtension group_of(std::vector<std::string> admins,
                             std::map<std::string, std::uint64_t> since,
                             std::string kind = "group") {
  mls::GroupExtension ext;
  ext.kind = std::move(kind);
  ext.hub = "hs1.test";
  ext.admins = std::move(admins);
  ext.since = std::move(since);
  return ext;
}

TEST(NextMembershipExtension, AdminsAndMembersAfterTheCommit) {
  struct Case {
    std::string name;
    mls::GroupExtension current;
    std::set<std::string> before, after;
    std::optional<AdminChange> change;
    std::vector<std::string> admins;
    std::map<std::string, std::uint64_t> since;
  };
  // The commit is made in epoch 6 and takes effect in epoch 7, so newcomers are expected with a
  // since of 7.
  const std::uint64_t epoch = 6;
  // Worked example of a handover: Ann, the only admin, leaves; Ben has since 4, Cat 1 and Dan 2,
  // so Cat becomes admin and Ann's since entry goes. When Ben joins as Ann leaves, he gets 7 and
  // loses to Dan's 5. Taking Ben out as the only admin while he stays has no effect, since his
  // since of 0 is the lowest and he is chosen again.
  const std::vector<Case> cases = {
      {"a newcomer is a member from the next epoch",
       group_of({ann}, {{ann, 0}}),
       {ann},
       {ann, ben},
       std::nullopt,
       {ann},
       {{ann, 0}, {ben, 7}}},
      {"an admin is appended after the others",
       group_of({ben, ann}, {{ann, 0}, {ben, 2}, {cat, 3}}),
       {ann, ben, cat},
       {ann, ben, cat},
       AdminChange{cat, true},
       {ben, ann, cat},
       {{ann, 0}, {ben, 2}, {cat, 3}}},
      {"appending an admin twice keeps one entry",
       group_of({ann, ben}, {{ann, 0}, {ben, 2}}),
       {ann, ben},
       {ann, ben},
       AdminChange{ann, true},
       {ann, ben},
       {{ann, 0}, {ben, 2}}},
      {"an admin taken out",
       group_of({ann, ben}, {{ann, 0}, {ben, 2}}),
       {ann, ben},
       {ann, ben},
       AdminChange{ann, false},
       {ben},
       {{ann, 0}, {ben, 2}}},
      {"someone leaving can't be made admin",
       group_of({ann}, {{ann, 0}, {ben, 2}}),
       {ann, ben},
       {ann},
       AdminChange{ben, true},
       {ann},
       {{ann, 0}}},
      {"the last admin leaving hands over to the longest-standing member",
       group_of({ann}, {{ann, 0}, {ben, 4}, {cat, 1}, {dan, 2}}),
       {ann, ben, cat, dan},
       {ben, cat, dan},
       std::nullopt,
       {cat},
       {{ben, 4}, {cat, 1}, {dan, 2}}},
      {"equal standing goes to the smaller identity ID",
       group_of({ann}, {{ann, 0}, {dan, 3}, {cat, 3}}),
       {ann, cat, dan},
       {cat, dan},
       std::nullopt,
       {cat},
       {{cat, 3}, {dan, 3}}},
      {"a newcomer ranks after everyone who stays",
       group_of({ann}, {{ann, 0}, {dan, 5}}),
       {ann, dan},
       {ben, dan},
       std::nullopt,
       {dan},
       {{ben, 7}, {dan, 5}}},
      {"taking the only admin out while they stay gives it back to the longest-standing",
       group_of({ben}, {{ann, 1}, {ben, 0}, {cat, 2}}),
       {ann, ben, cat},
       {ann, ben, cat},
       AdminChange{ben, false},
       {ben},
       {{ann, 1}, {ben, 0}, {cat, 2}}},
      {"a direct chat's record is carried as it is",
       group_of({}, {{ann, 0}, {ben, 0}}, "direct"),
       {ann, ben},
       {ann, ben},
       std::nullopt,
       {},
       {{ann, 0}, {ben, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mls::GroupExtension next =
        next_membership_extension(c.current, c.before, c.after, epoch, c.change);
    // Admins are a list, so their order counts: a new admin must come last and the others must
    // keep their places. The since map has no order of its own.
    EXPECT_EQ(next.admins, c.admins);
    EXPECT_EQ(next.since, c.since);
    // A membership change must not alter the kind or move the group to another hub.
    EXPECT_EQ(next.kind, c.current.kind);
    EXPECT_EQ(next.hub, c.current.hub);
  }
}

TEST(NextMembershipExtension, ClearsTheCarriedApprovalAndDropsExpiredOnes) {
  // Approvals are handled alike for both kinds, though the admin rules differ.
  for (const std::string kind : {"group", "direct"}) {
    SCOPED_TRACE(kind);
    mls::GroupExtension current = group_of({ann}, {{ann, 0}, {ben, 1}}, kind);
    // An empty object is enough, since the check is only that no approval is left in the next
    // extension.
    current.approval = json::JsonValue::object();
    // The map pairs a used approval with its expiry. The expired entry can go, while the one still
    // ahead has to be carried over.
    current.used = {{"old", long_expired}, {"fresh", far_ahead}};
    current.replaces = Bytes(32, 9);
    const mls::GroupExtension next =
        next_membership_extension(current, {ann, ben}, {ann, ben}, 3, std::nullopt);
    EXPECT_FALSE(next.approval);
    EXPECT_EQ(next.used, (std::map<std::string, std::uint64_t>{{"fresh", far_ahead}}));
    // The link to the group this one replaces must survive later commits.
    EXPECT_EQ(next.replaces, current.replaces);
  }
}

TEST(MembershipAfter, CountsOutTheRemovalsAndTheGroupsRemoveProposals) {
  // A leaf is one device, told apart by its 32-byte key, so a person with two devices has two
  // leaves.
  const auto leaf = [](const std::string& id, std::uint8_t device) {
    return mls::MemberIdentity{id, Bytes(32, device)};
  };
  const auto proposal = [](const std::string& id, std::uint8_t device) {
    return mls::CommitRemoval{id, id, Bytes(32, device)};
  };
  // Ben has two devices, so three people hold four devices, and removing one of Ben's must not
  // take Ben out of the group.
  const std::vector<mls::MemberIdentity> members = {leaf(ann, 1), leaf(ben, 2), leaf(ben, 3),
                                                    leaf(cat, 4)};
  struct Case {
    std::string name;
    std::vector<mls::CommitRemoval> pending;
    std::vector<mls::MemberIdentity> removals, added;
    std::set<std::string> after;
    std::size_t devices;
  };
  // The device count is the current leaves, less the distinct ones removed or proposed for
  // removal, plus those added. In the last case that is 4 - 1 + 2 = 5, and Ben, already a member,
  // adds a device but no person. Cat's device, when both removed and proposed, is taken off once:
  // 4 - 1 = 3.
  const std::vector<Case> cases = {
      {"nothing changes", {}, {}, {}, {ann, ben, cat}, 4},
      {"one of two devices removed", {}, {leaf(ben, 2)}, {}, {ann, ben, cat}, 3},
      {"a person's Remove proposal", {proposal(cat, 4)}, {}, {}, {ann, ben}, 3},
      {"a proposal and a removal of other devices",
       {proposal(cat, 4)},
       {leaf(ben, 2), leaf(ben, 3)},
       {},
       {ann},
       1},
      {"a device both removed and proposed counts once",
       {proposal(cat, 4)},
       {leaf(cat, 4)},
       {},
       {ann, ben},
       3},
      {"a proposal for a device no longer there", {proposal(dan, 9)}, {}, {}, {ann, ben, cat}, 4},
      {"added devices, a newcomer's and a member's",
       {proposal(cat, 4)},
       {},
       {leaf(dan, 5), leaf(ben, 6)},
       {ann, ben, dan},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MembershipAfter change = membership_after(members, c.pending, c.removals, c.added);
    // The people before the commit are the same in every case, whatever is pending, removed or
    // added.
    EXPECT_EQ(change.before, (std::set<std::string>{ann, ben, cat}));
    EXPECT_EQ(change.after, c.after);
    EXPECT_EQ(change.devices, c.devices);
  }
}

// Key packages of `people` accounts with `devices` devices each.
std::vector<Bytes> packages_of(std::size_t people, std::size_t devices) {
  std::vector<Bytes> packages;
  for (std::size_t p = 0; p < people; ++p) {
    // One ID is shared by all of a person's packages, while each device has its own key, so people
    // and devices can be counted apart.
    const std::string id = test::fresh_identity_id();
    for (std::size_t d = 0; d < devices; ++d) {
      crypto::Secret device = crypto::ed25519::generate();
      auto ctx = mls::new_context(id, device, crypto::ed25519::public_key(device));
      packages.push_back(mls::new_key_package(ctx, false));
    }
  }
  return packages;
}

// The limit is checked before anything is built or sent: a commit within it goes on to the
// hub, which this client can't reach, so it fails there instead.
TEST(MembershipCommit, RefusesAGroupOverItsPeopleOrDevices) {
  const std::string limit = "a group has at most 25 people and 250 devices";
  struct Case {
    std::string name;
    std::string kind;
    std::size_t people, devices;  // added, besides the creator's one device
    bool refused;
  };
  // The creator adds one person and one device to each count. 3 people with 83 devices make 3 * 83
  // + 1 = 250 devices, just within the limit, and 2 with 125 make 251, one over it with only three
  // people. The direct chat would have 26 people and still isn't refused.
  const std::vector<Case> cases = {
      {"25 people", "group", 24, 1, false},
      {"26 people", "group", 25, 1, true},
      {"250 devices", "group", 3, 83, false},
      {"251 devices", "group", 2, 125, true},
      {"a direct chat isn't counted", "direct", 25, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Client client = test::offline_client(dir.path());
    const Bytes group(32, 5);
    mls::create_group(client.mls, group, group_of({client.id}, {{client.id, 0}}, c.kind));
    // Taken after the group is created, so any later difference comes from the commit.
    const auto store_before = client.mls.store().entries();
    const std::string error = test::error_of(
        [&] { membership_commit(client, group, packages_of(c.people, c.devices), {}); });
    // Both outcomes are errors, as the hub can't be reached, so the text has to tell a refusal
    // from a failed send.
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error == limit, c.refused) << error;
    // A commit that was built but couldn't be sent must not be merged either.
    EXPECT_EQ(mls::group_epoch(client.mls, group), 0u);
    // The store is compared only for refusals, because a commit within the limit is built before
    // sending fails.
    if (c.refused) {
      EXPECT_EQ(client.mls.store().entries(), store_before) << "a commit was built";
    }
  }
}

}  // namespace
}  // namespace corvane::client::groups
