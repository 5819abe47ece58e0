// Group state beyond what the passive-client vectors follow: members building commits and
// Welcomes for each other under 0x004F, relayed copies of own commits, dropped and undone
// commits, a removed member going inactive, key packages used up by a join, proposals by
// reference, and the refusals of commits and proposals that break a rule.
#include "mls/group.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "group_fixture.h"
#include "group_state.h"

namespace mls {
namespace {

using namespace mls::testing;

// Encodes the message and decodes it again, so a test hands `process` a message rebuilt from its
// wire bytes, as a relay would return it, and not the object `commit` gave out.
MLSMessage own_copy(const MLSMessage& m) { return decode_mls_message(encode_mls_message(m)); }

// Options for calling `Group::commit` directly. Unlike `World::commit`, this path sets no
// credential check, delivers nothing and joins nobody, so the test does each of those steps itself
// where it needs them.
CommitOptions adding(std::vector<KeyPackage> key_packages) {
  CommitOptions options;
  options.adds = std::move(key_packages);
  return options;
}

// Takes leaf indexes, not device numbers. The two drift apart once a blank leaf is reused, so
// callers mostly read the index from `own_leaf()`.
CommitOptions removing(std::vector<LeafIndex> leaves) {
  CommitOptions options;
  options.removes = std::move(leaves);
  return options;
}

// The options hold only a pointer to the PSK map, so the map has to outlive the `commit` call. A
// null pointer stands for a committer with no external PSKs at all.
CommitOptions injecting(std::vector<Bytes> psk_ids, const ExternalPsks* psks) {
  CommitOptions options;
  options.psk_ids = std::move(psk_ids);
  options.psks = psks;
  return options;
}

TEST(Group, MembersAgreeThroughAddsRemovesAndUpdates) {
  World w(1);
  for (int i = 0; i < 5; ++i) w.add_device();
  w.create(0);
  w.expect_in_sync();

  w.commit(0, {}, {1, 2});  // A adds B and C
  w.expect_in_sync();
  w.commit(1, {}, {3});  // B adds D
  w.expect_in_sync();

  // C's empty commit gives its leaf a fresh key: an update by path.
  const Bytes before = w.group(2).tree().leaf_node(w.group(2).own_leaf())->encryption_key.data;
  // An empty commit carries no proposals, so a changed key in C's leaf can only come from the
  // path.
  const CommitView update = w.commit(2, {});
  EXPECT_TRUE(update.has_path);
  // Read from A's store, not C's, which shows that the new key reached another member and was
  // merged there.
  EXPECT_NE(w.group(0).tree().leaf_node(w.group(2).own_leaf())->encryption_key.data, before);
  w.expect_in_sync();

  CommitOptions remove_b;
  // The leaf has to be read while B is still a member. `World::commit` lists the members before
  // committing, so B also processes the commit that removes it and its own store records the
  // removal.
  remove_b.removes = {w.group(1).own_leaf()};
  const CommitView removal = w.commit(3, remove_b);
  ASSERT_EQ(removal.removes.size(), 1u);
  EXPECT_EQ(removal.removes[0].member.signature_key, w.device(1).public_key);
  EXPECT_FALSE(w.member(1));
  w.expect_in_sync();

  const CommitView add_e = w.commit(0, {}, {4});  // E takes B's blank leaf
  ASSERT_EQ(add_e.adds.size(), 1u);
  // The leaves were A 0, B 1, C 2 and D 3. Removing B blanked leaf 1, and E takes it instead of a
  // new leaf 4, so device 4 now sits at leaf 1.
  EXPECT_EQ(add_e.adds[0].leaf, LeafIndex{1});
  w.expect_in_sync();
  // Creation gives epoch 0 and each of the five commits adds one: B and C added, D added, C's
  // update, B removed, E added. A, C, D and E remain, hence four members below.
  EXPECT_EQ(w.group(4).epoch(), 5u);
  EXPECT_EQ(w.group(4).members().size(), 4u);
  // E was never sent the extensions on their own: it has them from the Welcome, unchanged since
  // creation.
  EXPECT_EQ(*find_extension(w.group(4).extensions(), ext_app),
            (Extension{ext_app, bytes("hello")}));
}

TEST(Group, ExtensionsAndPresharedKeysTravelInCommits) {
  World w(2);
  for (int i = 0; i < 3; ++i) w.add_device();
  w.create(0);
  w.commit(0, {}, {1});

  // One map serves all three roles: `World::commit` passes the same pointer to the committer, to
  // the members processing the commit and to the joiner.
  ExternalPsks psks{{bytes("psk id"), Secret(Bytes(32, 7))}};
  CommitOptions options;
  // New extensions replace the whole list and aren't merged into the old one, so
  // required_capabilities is given again along with the changed payload. Naming 0xF0A1 alone would
  // drop the requirement.
  options.extensions = group_extensions("changed");
  options.psk_ids = {bytes("psk id")};
  options.psks = &psks;
  const CommitView view = w.commit(1, options, {2});  // the joiner needs the PSK too
  // Device 1 commits, so this view is the one device 0 got from processing the commit, not the
  // committer's own idea of it.
  ASSERT_TRUE(view.new_extensions);
  EXPECT_EQ(*view.new_extensions, group_extensions("changed"));
  ASSERT_EQ(view.psks.size(), 1u);
  w.expect_in_sync();
  EXPECT_EQ(w.group(2).extensions(), group_extensions("changed"));
}

// Follows one commit through both states its author can meet it in: staged but not merged, then
// merged. The second copy goes to a group loaded afresh, so recognising it must rest on what the
// store holds.
TEST(Group, RelayedOwnCommitIsRecognised) {
  World w(3);
  for (int i = 0; i < 2; ++i) w.add_device();
  w.create(0);
  Group a = w.group(0);
  const CommitResult result =
      a.commit(adding({w.key_package(1)}), w.device(0).signature_key, w.random());

  auto pending = a.process(own_copy(result.commit));
  ASSERT_TRUE(std::holds_alternative<OwnCommit>(pending));
  EXPECT_TRUE(std::get<OwnCommit>(pending).pending);
  // The epoch reported is the one the commit was made in, not the one it leads to. It stays 0
  // below, although the group is at epoch 1 by then.
  EXPECT_EQ(std::get<OwnCommit>(pending).epoch, 0u);

  ASSERT_TRUE(a.merge_pending_commit());
  // B joins only after the first copy was tested. The join is needed for the closing
  // `expect_in_sync`, which makes the two devices read each other's messages.
  w.join(1, *result.welcome);
  auto merged = w.group(0).process(own_copy(result.commit));
  ASSERT_TRUE(std::holds_alternative<OwnCommit>(merged));
  EXPECT_FALSE(std::get<OwnCommit>(merged).pending);
  EXPECT_EQ(std::get<OwnCommit>(merged).epoch, 0u);
  w.expect_in_sync();
}

// A member whose store was put back from before its own commit can't process its own path:
// the relayed copy is refused as an own commit it doesn't know, apart from other refusals, and
// the group stays at its epoch.
TEST(Group, RelayedOwnCommitWithoutItsStagedStateIsToldApart) {
  World w(5);
  for (int i = 0; i < 2; ++i) w.add_device();
  w.create(0);
  // Copies the whole store. Putting it back later drops the pending commit that `commit` wrote
  // there, while the message itself is already out.
  const MemoryStore before = w.device(0).store;
  const CommitResult result = w.group(0).commit({}, w.device(0).signature_key, w.random());
  w.device(0).store = before;
  EXPECT_THROW(w.group(0).process(own_copy(result.commit)), UnknownOwnCommit);
  EXPECT_EQ(w.group(0).epoch(), 0u);
}

// With nothing staged, merging and clearing both report false and don't throw. Once a commit is
// staged, a second one is refused until the first is merged or cleared.
TEST(Group, PendingCommitIsMergedOrCleared) {
  World w(4);
  for (int i = 0; i < 2; ++i) w.add_device();
  w.create(0);
  Group a = w.group(0);
  EXPECT_FALSE(a.merge_pending_commit());
  EXPECT_FALSE(a.clear_pending_commit());
  a.commit(adding({w.key_package(1)}), w.device(0).signature_key, w.random());
  EXPECT_TRUE(a.has_pending_commit());
  EXPECT_THROW(a.commit({}, w.device(0).signature_key, w.random()), ProtocolError);
  EXPECT_TRUE(a.clear_pending_commit());
  // The group is loaded again to show that clearing reached the store and not just the object `a`.
  // The epoch is still 0, since staging a commit doesn't advance it.
  EXPECT_EQ(w.group(0).epoch(), 0u);
  EXPECT_FALSE(w.group(0).has_pending_commit());
  // Clearing leaves the group usable: the next commit starts from epoch 0 again and its merge
  // gives epoch 1.
  a.commit({}, w.device(0).signature_key, w.random());
  EXPECT_TRUE(a.merge_pending_commit());
  EXPECT_EQ(w.group(0).epoch(), 1u);
}

// B stages A's commit and drops it: B stays in A's old epoch (it still reads A's message of
// that epoch); with the store put back, the same commit can still be processed and merged.
TEST(Group, DroppedStagedCommitLeavesTheGroupWhereItWas) {
  // Both formats are run because they touch B's store differently: opening a private message uses
  // up a ratchet key, while a public one needs none.
  for (const WireFormat format : {WireFormat::public_message, WireFormat::private_message}) {
    SCOPED_TRACE(static_cast<int>(format));
    World w(5);
    for (int i = 0; i < 3; ++i) w.add_device();
    w.create(0);
    w.commit(0, {}, {1});
    Group a = w.group(0);
    CommitOptions options = adding({w.key_package(2)});
    options.send.wire_format = format;
    const CommitResult result = a.commit(options, w.device(0).signature_key, w.random());
    // Encrypted while A's commit is pending. A is still in epoch 1 until it merges, so B can read
    // this without having merged either.
    const MLSMessage late =
        a.encrypt(bytes("still epoch 1"), w.device(0).signature_key, w.random());

    // Taken before the commit arrives, so it still holds the handshake key that a private commit
    // uses up.
    const MemoryStore snapshot = w.device(1).store;
    { auto dropped = w.group(1).process(result.commit); }
    EXPECT_EQ(w.group(1).epoch(), 1u);
    auto entries = w.device(1).store.entries();
    auto before = snapshot.entries();
    // The secret tree record is taken out of both sides, so everything else must still match
    // exactly. For a public message nothing is taken out and the stores must be equal as a whole.
    if (format == WireFormat::private_message) {
      // Only the handshake ratchet moved on.
      entries.erase(detail::secret_tree_key(w.group_id()));
      before.erase(detail::secret_tree_key(w.group_id()));
    }
    EXPECT_TRUE(entries == before);
    const auto app = w.group(1).process(late);
    EXPECT_EQ(std::get<ApplicationMessage>(app).data, bytes("still epoch 1"));

    // Without this the private commit couldn't be opened a second time, as its key was spent by
    // the dropped attempt.
    w.device(1).store = snapshot;
    Group b = w.group(1);
    auto again = b.process(result.commit);
    b.merge(std::move(std::get<StagedCommit>(again)));
    // A merges its own commit and C joins only now, since `expect_in_sync` compares every active
    // member and would find A an epoch behind.
    ASSERT_TRUE(a.merge_pending_commit());
    w.join(2, *result.welcome);
    w.expect_in_sync();
  }
}

TEST(Group, StoreSnapshotUndoesAnOwnCommit) {
  World w(6);
  for (int i = 0; i < 3; ++i) w.add_device();
  w.create(0);
  w.commit(0, {}, {1});
  const MemoryStore snapshot = w.device(0).store;
  w.commit(0, {}, {2});
  ASSERT_EQ(w.group(0).epoch(), 2u);
  w.device(0).store = snapshot;
  // Only A goes back. B and C stay at epoch 2, so this test can't end with `expect_in_sync`.
  EXPECT_EQ(w.group(0).epoch(), 1u);
  EXPECT_EQ(w.group(0).members().size(), 2u);
  // Compared after the loads above, so it also shows that loading a group and reading from it
  // write nothing to the store.
  EXPECT_TRUE(w.device(0).store.entries() == snapshot.entries());
}

TEST(Group, RemovedMemberBecomesInactive) {
  World w(7);
  for (int i = 0; i < 3; ++i) w.add_device();
  w.create(0);
  w.commit(0, {}, {1, 2});
  // Made in epoch 1, while C is a member, but held back until after the removal. It shows below
  // that an inactive group refuses even a message from an epoch it belonged to.
  const MLSMessage before = w.group(0).encrypt(bytes("hi"), w.device(0).signature_key, w.random());

  Group a = w.group(0);
  const CommitResult result =
      a.commit(removing({w.group(2).own_leaf()}), w.device(0).signature_key, w.random());
  Group c = w.group(2);
  auto received = c.process(result.commit);
  // A reference into the variant `received`, which therefore has to stay alive until the merge has
  // moved the staged commit out.
  auto& staged = std::get<StagedCommit>(received);
  EXPECT_TRUE(staged.view().removes_this_member);
  c.merge(std::move(staged));
  EXPECT_FALSE(c.active());
  // The object and a fresh load are both checked, as the inactive state has to survive in the
  // store.
  EXPECT_FALSE(w.group(2).active());
  EXPECT_THROW(c.encrypt(bytes("x"), w.device(2).signature_key, w.random()), ProtocolError);
  EXPECT_THROW(c.process(before), ProtocolError);
  EXPECT_THROW(c.export_secret("x", {}, 16), ProtocolError);
  // An active group with nothing pending returns false here. An inactive one throws instead.
  EXPECT_THROW(c.merge_pending_commit(), ProtocolError);
}

// Runs the same join with an ordinary and a last-resort key package. The private keys must be
// there until the join in both runs, and afterwards only in the last-resort one.
TEST(Group, KeyPackagePrivateKeysGoAfterJoinUnlessLastResort) {
  for (const bool last_resort : {false, true}) {
    SCOPED_TRACE(last_resort);
    World w(8);
    for (int i = 0; i < 2; ++i) w.add_device();
    w.create(0);
    const KeyPackage kp = w.key_package(1, last_resort);
    const Bytes ref = kp.ref(xwing());
    Group a = w.group(0);
    const CommitResult result = a.commit(adding({kp}), w.device(0).signature_key, w.random());
    a.merge_pending_commit();
    EXPECT_TRUE(has_key_package(w.device(1).store, ref));
    w.join(1, *result.welcome);
    EXPECT_EQ(has_key_package(w.device(1).store, ref), last_resort);
    w.expect_in_sync();
  }
}

TEST(Group, WelcomeForAnotherDeviceIsTold) {
  World w(9);
  for (int i = 0; i < 3; ++i) w.add_device();
  w.create(0);
  w.key_package(2);  // C has a key package, just not this one
  Group a = w.group(0);
  const CommitResult result =
      a.commit(adding({w.key_package(1)}), w.device(0).signature_key, w.random());
  EXPECT_THROW(stage_welcome(w.device(2).store, *result.welcome, {}), WelcomeNotForUs);
}

TEST(Group, WelcomeShowsTheGroupBeforeJoining) {
  World w(10);
  for (int i = 0; i < 3; ++i) w.add_device();
  w.create(0);
  w.commit(0, {}, {1});
  Group b = w.group(1);
  CommitOptions options = adding({w.key_package(2)});
  // The Welcome then carries no tree, and the joiner must get it some other way. Staging without
  // one fails below, and that failure leaves C's key package in place, or the second attempt
  // couldn't succeed.
  options.ratchet_tree_in_welcome = false;
  const CommitResult result = b.commit(options, w.device(1).signature_key, w.random());
  // B merges before its tree is read for the joiner. Earlier, `tree()` would give the tree of
  // epoch 1, without C in it.
  b.merge_pending_commit();
  Group a = w.group(0);
  auto at_a = a.process(result.commit);
  a.merge(std::move(std::get<StagedCommit>(at_a)));

  EXPECT_THROW(stage_welcome(w.device(2).store, *result.welcome, {}), ProtocolError);  // no tree
  JoinOptions join;
  join.ratchet_tree = w.group(1).tree();
  join.check_credential = key_bound;
  StagedWelcome staged = stage_welcome(w.device(2).store, *result.welcome, join);
  EXPECT_EQ(staged.group_id(), w.group_id());
  EXPECT_EQ(staged.epoch(), 2u);
  EXPECT_EQ(staged.sender(), w.group(1).own_leaf());
  EXPECT_EQ(staged.members(), w.group(1).members());
  EXPECT_EQ(staged.extensions(), group_extensions("hello"));
  // Staging only shows the group, so a joiner can still decline after looking at its sender and
  // members. The group enters the store with `Group::join`.
  EXPECT_FALSE(Group::exists(w.device(2).store, w.group_id()));
  Group::join(w.device(2).store, std::move(staged));
  w.expect_in_sync();
}

TEST(Group, ProposalsTakenByReference) {
  World w(11);
  for (int i = 0; i < 4; ++i) w.add_device();
  w.create(0);
  w.commit(0, {}, {1, 2, 3});

  // B proposes to remove D, and C to leave; A commits both by reference.
  std::vector<MLSMessage> proposals;
  proposals.push_back(
      w.group(1).propose_remove(w.group(3).own_leaf(), w.device(1).signature_key, w.random()));
  SendOptions in_public;
  in_public.wire_format = WireFormat::public_message;
  proposals.push_back(w.group(2).propose_remove(w.group(2).own_leaf(), w.device(2).signature_key,
                                                w.random(), in_public));
  for (std::size_t p = 0; p < proposals.size(); ++p)
    for (std::size_t to = 0; to < 4; ++to) {
      // Proposal 0 comes from device 1 and proposal 1 from device 2, so `p + 1` is the sender,
      // which is skipped.
      if (to == p + 1) continue;
      const auto got = w.group(to).process(proposals[p]);
      ASSERT_TRUE(std::holds_alternative<CachedProposal>(got)) << p << " to " << to;
    }
  EXPECT_EQ(w.group(0).cached_proposals().size(), 2u);
  // A copy of a proposal already held gives it again without caching it twice.
  const auto copy = w.group(0).process(proposals[1]);
  EXPECT_EQ(std::get<CachedProposal>(copy).sender, w.group(2).own_leaf());
  EXPECT_EQ(w.group(0).cached_proposals().size(), 2u);

  // No proposal is passed in: the commit takes up the two cached in A's store. The view is B's,
  // and B was never handed its own proposal, so `propose_remove` must have kept a copy for the
  // reference to resolve.
  const CommitView view = w.commit(0, {});
  ASSERT_EQ(view.removes.size(), 2u);
  EXPECT_EQ(view.removes[0].proposer, w.group(1).own_leaf());
  // For a leave, proposer and removed member are the same leaf. In the entry before, B proposed
  // the removal of D.
  EXPECT_EQ(view.removes[1].proposer, view.removes[1].member.leaf);
  EXPECT_FALSE(w.member(2));
  EXPECT_FALSE(w.member(3));
  // Cached proposals belong to their epoch, so none outlive the merge.
  EXPECT_TRUE(w.group(0).cached_proposals().empty());
  w.expect_in_sync();
}

// A committer leaves its own removal out: the leave waits for someone else's commit.
TEST(Group, OwnLeaveProposalIsLeftOutOfOwnCommit) {
  World w(12);
  for (int i = 0; i < 2; ++i) w.add_device();
  w.create(0);
  w.commit(0, {}, {1});
  const MLSMessage leave =
      w.group(0).propose_remove(w.group(0).own_leaf(), w.device(0).signature_key, w.random());
  w.group(1).process(leave);
  // B holds the leave too, so the empty list in its view shows that the commit didn't refer to it,
  // not that B failed to find it.
  EXPECT_TRUE(w.commit(0, {}).removes.empty());
  w.expect_in_sync();
}

struct Refusal {
  // The name is more than a label: a case with the word "receiver" in it skips the check that A's
  // store is unchanged. A new case needs the word exactly when A's own commit is meant to succeed.
  std::string name;
  std::function<void(World&)> act;  // throws the refusal
  std::string text;                 // part of what it says
};

TEST(Group, RefusedCommits) {
  // Leaves A at leaf 0 and B at leaf 1 in epoch 1, with devices 2 and 3 outside the group to
  // supply key packages.
  const auto setup = [](World& w) {
    for (int i = 0; i < 4; ++i) w.add_device();
    w.create(0);
    w.commit(0, {}, {1});
  };
  const std::vector<Refusal> cases = {
      {"committer removes itself",
       [](World& w) {
         w.group(0).commit(removing({LeafIndex{0}}), w.device(0).signature_key, w.random());
       },
       "never removes itself"},
      {"remove of a blank leaf",
       [](World& w) {
         w.group(0).commit(removing({LeafIndex{3}}), w.device(0).signature_key, w.random());
       },
       "isn't a member"},
      {"key package without the required extension",
       [](World& w) {
         Capabilities caps = capabilities();
         // The group's required_capabilities names 0xF0A1, which this package no longer lists.
         caps.extensions = {};
         const Device& d = w.device(2);
         const auto bundle = create_key_package(xwing(), d.credential, d.signature_key, caps,
                                                forever(), {}, {}, w.random());
         w.group(0).commit(adding({bundle.key_package}), w.device(0).signature_key, w.random());
       },
       "required extension"},
      {"key package whose credential names another key",
       [](World& w) {
         // Device 2's key signs, but the credential names device 3's key. The signature itself is
         // sound, so only the `key_bound` check can object, and the options must carry it.
         const auto bundle =
             create_key_package(xwing(), w.device(3).credential, w.device(2).signature_key,
                                capabilities(), forever(), {}, {}, w.random());
         CommitOptions options = adding({bundle.key_package});
         options.check_credential = key_bound;
         w.group(0).commit(options, w.device(0).signature_key, w.random());
       },
       "credential doesn't name its key"},
      {"key package past its lifetime",
       [](World& w) {
         const Device& d = w.device(2);
         const auto bundle = create_key_package(xwing(), d.credential, d.signature_key,
                                                capabilities(), {10, 20}, {}, {}, w.random());
         CommitOptions options = adding({bundle.key_package});
         // The lifetime runs from 10 to 20, so at 30 the package has expired.
         options.now = 30;
         w.group(0).commit(options, w.device(0).signature_key, w.random());
       },
       "lifetime"},
      {"the same key package twice",
       [](World& w) {
         const KeyPackage kp = w.key_package(2);
         w.group(0).commit(adding({kp, kp}), w.device(0).signature_key, w.random());
       },
       "already used"},
      {"extensions a member doesn't support",
       [](World& w) {
         CommitOptions options;
         // `capabilities()` lists 0xF0A1 and the last-resort extension but not 0xF0B2, so neither
         // member supports it.
         options.extensions = std::vector<Extension>{{0xF0B2, {}}};
         w.group(0).commit(options, w.device(0).signature_key, w.random());
       },
       "doesn't support the group context extension"},
      {"a pre-shared key the committer lacks",
       [](World& w) {
         w.group(0).commit(injecting({bytes("nobody has it")}, nullptr), w.device(0).signature_key,
                           w.random());
       },
       "unknown pre-shared key"},
      {"a member adding someone the receiver's credential check refuses",
       [](World& w) {
         const auto bundle =
             create_key_package(xwing(), w.device(3).credential, w.device(2).signature_key,
                                capabilities(), forever(), {}, {}, w.random());
         // A sets no credential check and so commits without complaint. The refusal comes from B,
         // whose options carry `key_bound`.
         const CommitResult result =
             w.group(0).commit(adding({bundle.key_package}), w.device(0).signature_key, w.random());
         ProcessOptions options;
         options.check_credential = key_bound;
         w.group(1).process(result.commit, options);
       },
       "credential doesn't name its key"},
      {"a commit naming a proposal the receiver doesn't hold",
       [](World& w) {
         const MLSMessage proposal =
             w.group(0).propose_remove(LeafIndex{1}, w.device(0).signature_key, w.random());
         (void)proposal;  // never delivered to B
         // A's proposal sits in A's store, so this empty commit names it by reference, and B has
         // nothing to match the reference with.
         const CommitResult result = w.group(0).commit({}, w.device(0).signature_key, w.random());
         w.group(1).process(result.commit);
       },
       "doesn't hold"},
      {"a commit whose PSK the receiver lacks",
       [](World& w) {
         ExternalPsks psks{{bytes("id"), Secret(Bytes(32, 1))}};
         const CommitResult result = w.group(0).commit(injecting({bytes("id")}, &psks),
                                                       w.device(0).signature_key, w.random());
         w.group(1).process(result.commit);
       },
       "unknown pre-shared key"},
  };
  for (const auto& c : cases) {
    World w(13);
    setup(w);
    // Taken after `setup`, so the comparison covers only what the case itself does. Each case gets
    // a new world, and none sees another's leftovers.
    const MemoryStore before = w.device(0).store;
    try {
      c.act(w);
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos)
          << c.name << ": " << e.what();
    }
    // In the receiver cases A's commit goes through and stays pending in its store, so a change
    // there is expected. In the others a refused commit must leave no trace.
    if (c.name.find("receiver") == std::string::npos) {
      EXPECT_TRUE(w.device(0).store.entries() == before.entries()) << c.name << ": store changed";
    }
  }
}

// Messages a member refuses on arrival, made by hand with the sender's keys.
TEST(Group, RefusedHandmadeMessages) {
  World w(14);
  for (int i = 0; i < 2; ++i) w.add_device();
  w.create(0);
  w.commit(0, {}, {1});
  // Reads A's stored state directly, because the membership key and group context are needed to
  // frame messages that the group's own methods wouldn't produce.
  const auto record = detail::read_record(w.device(0).store, detail::state_key(w.group_id()));
  const detail::GroupState a = detail::decode_state(record->view());

  // Signs a proposal with A's key and frames it for epoch 1. A message from a member also needs a
  // membership tag, without which B would refuse it before looking at the proposal. One from an
  // external sender carries none.
  const auto sent = [&](Proposal proposal, Sender sender) {
    FramedContent content;
    content.group_id = a.context.group_id;
    content.epoch = a.context.epoch;
    content.sender = sender;
    content.content_type = ContentType::proposal;
    content.content = encode_proposal(proposal);
    const AuthenticatedContent signed_content = sign_content(
        xwing(), WireFormat::public_message, content, w.device(0).signature_key, &a.context);
    PublicMessage m;
    if (sender.type == SenderType::member) {
      m = protect_public(xwing(), signed_content, a.membership_key, a.context);
    } else {
      m.content = signed_content.content;
      m.auth = signed_content.auth;
    }
    return MLSMessage{protocol_version_mls10, WireFormat::public_message, encode_public_message(m)};
  };
  const Sender leaf0 = Sender::member(LeafIndex{0});
  // A's commit with one bit of its confirmation tag flipped (the signature doesn't cover it;
  // the membership tag is made anew).
  const auto bad_tag = [&] {
    CommitOptions options;
    // A public commit can be decoded and altered in place, which an encrypted one doesn't allow.
    options.send.wire_format = WireFormat::public_message;
    const CommitResult result = w.group(0).commit(options, w.device(0).signature_key, w.random());
    const PublicMessage m = decode_public_message(result.commit.body);
    AuthenticatedContent content{WireFormat::public_message, m.content, m.auth};
    (*content.auth.confirmation_tag)[0] ^= 1;
    return MLSMessage{
        protocol_version_mls10, WireFormat::public_message,
        encode_public_message(protect_public(xwing(), content, a.membership_key, a.context))};
  };
  // The messages are all built before the first is delivered, and all belong to epoch 1. B
  // therefore has to stay in that epoch through every refusal for the later cases to reach their
  // own check.
  const struct {
    std::string name;
    MLSMessage message;
    std::string text;
  } cases[] = {
      {"reinit", sent(Proposal{ReInitProposal{a.context.group_id, 1, suite_xwing, {}}}, leaf0),
       "reinit proposals aren't supported"},
      {"external init", sent(Proposal{ExternalInitProposal{Bytes(32)}}, leaf0),
       "external commits aren't supported"},
      {"external sender", sent(Proposal{RemoveProposal{LeafIndex{1}}}, Sender::external(0)),
       "external senders aren't supported"},
      {"remove of a blank leaf", sent(Proposal{RemoveProposal{LeafIndex{5}}}, leaf0),
       "isn't a member"},
      {"resumption psk for a branch",
       sent(Proposal{PreSharedKeyProposal{
                {ResumptionPsk{ResumptionPskUsage::branch, a.context.group_id, 0}, Bytes(32)}}},
            leaf0),
       "reinit or branch"},
      {"commit with a wrong confirmation tag", bad_tag(), "confirmation tag doesn't verify"},
  };
  for (const auto& c : cases) {
    try {
      w.group(1).process(c.message);
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const ProtocolError& e) {
      // The text is compared because the cases share one exception type. Without it, a message
      // refused for the wrong reason would pass.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
  // A refused proposal must not stay cached, or B's next commit could take it up.
  EXPECT_TRUE(w.group(1).cached_proposals().empty());
}

TEST(Group, UnknownGroupAndDuplicateCreation) {
  World w(15);
  w.add_device();
  EXPECT_THROW(Group::load(w.device(0).store, bytes("nothing")), UnknownGroup);
  w.create(0);
  NewGroup again;
  again.group_id = w.group_id();
  again.cipher_suite = suite_xwing;
  again.credential = w.device(0).credential;
  again.capabilities = capabilities();
  // The second creation must throw and not overwrite the group already stored under that id.
  EXPECT_THROW(Group::create(w.device(0).store, again, w.device(0).signature_key, w.random()),
               std::invalid_argument);
}

}  // namespace
}  // namespace mls
