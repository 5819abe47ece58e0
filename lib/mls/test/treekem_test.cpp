// What the vectors leave out of TreeKEM: suite 0x004F (X-Wing) groups of 2 to 10 members living
// through Adds (with and without a path, joiners taking their path secret as from a Welcome),
// Updates and Removes, with every member's view checked each epoch; and the refusals of a tree
// with a broken parent hash, leaf signature or unmerged-leaf list, of tampered UpdatePaths and
// of malformed private-key encodings.
#include "mls/treekem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "helpers.h"
#include "mls/errors.h"
#include "mls/group_context.h"

namespace mls {
namespace {

using testing::bytes;
using testing::seeded;

struct Participant {
  Secret signature_key;
  RatchetTree tree;
  std::optional<TreeKemPrivate> keys;
};

// A group as its members see it: each keeps its own copy of the tree and its own private keys,
// and the tests compare them after every commit.
class Group {
 public:
  Group(std::uint16_t suite_id, std::uint8_t seed)
      : suite_(CipherSuite::get(suite_id)), random_(seeded(seed)) {
    Joiner creator = make_joiner();
    Participant p{std::move(creator.signature_key), RatchetTree(creator.leaf), std::nullopt};
    p.keys.emplace(suite_, LeafIndex{0}, std::move(creator.encryption_key));
    members_.emplace(0, std::move(p));
  }

  struct Commit {
    std::uint32_t committer = 0;
    int adds = 0;
    std::vector<std::uint32_t> updates;
    std::vector<std::uint32_t> removes;
    bool path = true;
  };

  // Applies the proposals for everyone, then the committer's path if any; returns the path.
  std::optional<UpdatePath> commit(const Commit& c) {
    for (auto u : c.updates) {
      KeyPair fresh = suite_.hpke_key_pair(random_);
      Participant& updater = members_.at(u);
      LeafNode leaf = *updater.tree.leaf_node(LeafIndex{u});
      leaf.source = LeafNodeSource::update;
      leaf.encryption_key.data = fresh.public_key;
      leaf.sign(suite_, updater.signature_key, group_id_, LeafIndex{u});
      for (auto& [i, p] : members_) p.tree.update_leaf(LeafIndex{u}, leaf);
      updater.keys->set_leaf_key(suite_, std::move(fresh.private_key));
    }
    for (auto r : c.removes) {
      members_.erase(r);
      for (auto& [i, p] : members_) p.tree.remove_leaf(LeafIndex{r});
    }
    for (auto& [i, p] : members_) p.keys->prune(p.tree);

    std::vector<LeafIndex> added;
    std::map<std::uint32_t, Joiner> joiners;
    for (int k = 0; k < c.adds; ++k) {
      Joiner j = make_joiner();
      std::optional<LeafIndex> at;
      for (auto& [i, p] : members_) {
        const LeafIndex got = p.tree.add_leaf(j.leaf);
        if (at) {
          EXPECT_EQ(got, *at);
        }
        at = got;
      }
      added.push_back(*at);
      joiners.emplace(at->value, std::move(j));
    }

    ++epoch_;
    std::optional<UpdatePath> path;
    std::optional<PendingPath> pending;
    Participant& committer = members_.at(c.committer);
    const LeafIndex sender{c.committer};
    if (c.path) {
      pending.emplace(prepare_update_path(suite_, committer.tree, sender,
                                          *committer.tree.leaf_node(sender),
                                          committer.signature_key, group_id_, random_));
      const Bytes context = group_context(committer.tree);
      path = encrypt_update_path(suite_, committer.tree, *pending, context, added, random_);
      committer.keys = pending->keys;
      for (auto& [i, p] : members_) {
        if (i == c.committer) continue;
        merge_update_path(suite_, p.tree, sender, *path, group_id_);
        EXPECT_EQ(p.tree, committer.tree) << "member " << i;
        const auto got =
            decrypt_update_path(suite_, p.tree, sender, *path, *p.keys, context, added);
        EXPECT_EQ(got.commit_secret, pending->commit_secret) << "member " << i;
        EXPECT_EQ(got.path_secret, *pending->path_secret_for(LeafIndex{i})) << "member " << i;
      }
    }

    // Joiners take the tree as the ratchet_tree extension gives it, and the path secret of the
    // lowest node above them and the committer as a Welcome's GroupSecrets would.
    const Bytes encoded = encode_ratchet_tree(committer.tree);
    for (auto& [index, j] : joiners) {
      Participant p{std::move(j.signature_key), decode_ratchet_tree(encoded), std::nullopt};
      p.tree.verify(suite_, group_id_);
      p.keys.emplace(suite_, LeafIndex{index}, std::move(j.encryption_key));
      if (pending) {
        const Secret* secret = pending->path_secret_for(LeafIndex{index});
        EXPECT_NE(secret, nullptr);
        if (secret) {
          p.keys->implant(suite_, p.tree,
                          tree_math::common_ancestor(tree_math::node_of(LeafIndex{index}),
                                                     tree_math::node_of(sender)),
                          *secret);
        }
      }
      members_.emplace(index, std::move(p));
    }
    return path;
  }

  // Every member has the same tree, which passes the joiner's checks, and holds the private key
  // of exactly the non-blank nodes above it where it isn't unmerged.
  void check() const {
    const RatchetTree& tree = members_.begin()->second.tree;
    tree.verify(suite_, group_id_);
    EXPECT_EQ(tree.member_count(), members_.size());
    for (const auto& [i, p] : members_) {
      EXPECT_EQ(p.tree, tree) << "member " << i;
      EXPECT_TRUE(p.keys->consistent_with(tree)) << "member " << i;
      const NodeIndex leaf = tree_math::node_of(LeafIndex{i});
      std::vector<NodeIndex> expected{leaf};
      for (auto x : tree_math::direct_path(leaf, tree.leaf_count())) {
        const ParentNode* node = tree.parent_node(x);
        if (!node) continue;
        const auto& unmerged = node->unmerged_leaves;
        if (std::find(unmerged.begin(), unmerged.end(), LeafIndex{i}) == unmerged.end())
          expected.push_back(x);
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(p.keys->nodes(), expected) << "member " << i;
      const TreeKemPrivate copy = TreeKemPrivate::decode(p.keys->encode().view());
      EXPECT_EQ(copy.encode(), p.keys->encode()) << "member " << i;
    }
  }

  const CipherSuite& suite() const { return suite_; }
  const Bytes& group_id() const { return group_id_; }
  std::map<std::uint32_t, Participant>& members() { return members_; }
  RandomSource& random() { return random_; }

  Bytes group_context(const RatchetTree& tree) const {
    GroupContext context;
    context.cipher_suite = suite_.id();
    context.group_id = group_id_;
    context.epoch = epoch_;
    context.tree_hash = tree.tree_hash(suite_);
    return encode_group_context(context);
  }

 private:
  struct Joiner {
    LeafNode leaf;
    Secret signature_key;
    Secret encryption_key;
  };

  Joiner make_joiner() {
    KeyPair sig = suite_.signature_key_pair(random_);
    KeyPair enc = suite_.hpke_key_pair(random_);
    LeafNode leaf;
    leaf.encryption_key.data = enc.public_key;
    leaf.signature_key.data = sig.public_key;
    leaf.credential = Credential::basic(bytes("member " + std::to_string(joined_++)));
    leaf.capabilities.versions = {1};
    leaf.capabilities.cipher_suites = {suite_.id()};
    leaf.capabilities.credentials = {credential_basic};
    leaf.lifetime = {0, ~std::uint64_t{0}};
    leaf.sign(suite_, sig.private_key, {}, LeafIndex{});
    return {std::move(leaf), std::move(sig.private_key), std::move(enc.private_key)};
  }

  const CipherSuite& suite_;
  crypto::ChaChaRng random_;
  Bytes group_id_ = bytes("treekem test group");
  std::uint64_t epoch_ = 0;
  std::uint32_t joined_ = 0;
  std::map<std::uint32_t, Participant> members_;
};

class GroupSizes : public ::testing::TestWithParam<int> {};

// Members join in batches (every other batch without a path, leaving unmerged leaves), then
// commit in turn with Updates and Removes from others, and finally the last leaves leave.
TEST_P(GroupSizes, MembersAgreeThroughEveryCommit) {
  const int size = GetParam();
  Group group(suite_xwing, static_cast<std::uint8_t>(size));
  int batch = 0;
  for (int joined = 1; joined < size; ++batch) {
    const int adds = std::min(3, size - joined);
    const auto committer =
        std::next(group.members().begin(), batch % group.members().size())->first;
    group.commit({committer, adds, {}, {}, batch % 2 == 0});
    joined += adds;
    group.check();
  }
  for (int round = 0; round < 4; ++round) {
    std::vector<std::uint32_t> leaves;
    for (const auto& [i, p] : group.members()) leaves.push_back(i);
    Group::Commit c;
    c.committer = leaves[(3 * round + 1) % leaves.size()];
    if (leaves.size() > 2) {
      for (auto i : leaves)
        if (i != c.committer) {
          (round % 2 == 0 ? c.updates : c.removes).push_back(i);
          break;
        }
    }
    c.adds = round == 3 ? 2 : 0;
    SCOPED_TRACE("round " + std::to_string(round));
    group.commit(c);
    group.check();
  }
  // The members at the right leave one by one; the tree shrinks with them.
  while (group.members().size() > 1) {
    const auto last = group.members().rbegin()->first;
    group.commit({group.members().begin()->first, 0, {}, {last}, true});
    group.check();
    std::uint32_t leaves = 1;
    while (leaves <= group.members().rbegin()->first) leaves *= 2;
    EXPECT_EQ(group.members().begin()->second.tree.leaf_count(), leaves);
  }
}

INSTANTIATE_TEST_SUITE_P(XWing, GroupSizes, ::testing::Range(2, 11));

TEST(TreeKemSuite1, JoinersAndCommitsAgree) {
  Group group(suite_x25519, 40);
  group.commit({0, 4, {}, {}, true});
  group.commit({2, 2, {}, {}, false});
  group.commit({5, 0, {1}, {3}, true});
  group.check();
}

// A group of six whose tree has commit leaves, blanks, and leaf 5 unmerged at the root on the
// side of leaf 4, which the root's parent hash links.
void grow_to_six(Group& group) {
  group.commit({0, 4, {}, {}, true});
  group.commit({4, 0, {}, {}, true});
  group.commit({1, 1, {}, {}, false});
  group.check();
}

TEST(TreeVerification, RefusesBrokenTrees) {
  Group group(suite_xwing, 50);
  grow_to_six(group);
  const RatchetTree& good = group.members().at(0).tree;
  const auto& suite = group.suite();
  ASSERT_NE(good.parent_node(good.root()), nullptr);
  ASSERT_FALSE(good.parent_node(good.root())->unmerged_leaves.empty());
  const NodeIndex root = good.root();
  const LeafIndex committer{4};
  const Secret& committer_key = group.members().at(4).signature_key;

  using Change = std::function<void(RatchetTree&)>;
  const auto change_parent = [](RatchetTree& t, NodeIndex x,
                                const std::function<void(ParentNode&)>& f) {
    ParentNode p = *t.parent_node(x);
    f(p);
    t.set_parent_node(x, p);
  };
  const auto change_leaf = [](RatchetTree& t, LeafIndex l,
                              const std::function<void(LeafNode&)>& f) {
    LeafNode n = *t.leaf_node(l);
    f(n);
    t.set_leaf_node(l, n);
  };
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"parent hash of the root changed",
       [&](RatchetTree& t) { change_parent(t, root, [](ParentNode& p) { p.parent_hash = {1}; }); }},
      {"key of the root changed",
       [&](RatchetTree& t) {
         change_parent(t, root, [](ParentNode& p) { p.encryption_key.data[0] ^= 1; });
       }},
      {"committer's parent hash changed and re-signed",
       [&](RatchetTree& t) {
         change_leaf(t, committer, [&](LeafNode& l) {
           l.parent_hash[0] ^= 1;
           l.sign(suite, committer_key, group.group_id(), committer);
         });
       }},
      {"leaf signature changed",
       [&](RatchetTree& t) {
         change_leaf(t, LeafIndex{3}, [](LeafNode& l) { l.signature[0] ^= 1; });
       }},
      {"leaf signed for another group",
       [&](RatchetTree& t) {
         change_leaf(t, committer, [&](LeafNode& l) {
           l.sign(suite, committer_key, bytes("other group"), committer);
         });
       }},
      {"unmerged leaf dropped",
       [&](RatchetTree& t) {
         change_parent(t, root, [](ParentNode& p) { p.unmerged_leaves.pop_back(); });
       }},
      {"unmerged leaf that is blank",
       [&](RatchetTree& t) {
         change_parent(t, root, [&](ParentNode& p) {
           p.unmerged_leaves.push_back(LeafIndex{t.leaf_count() - 1});
         });
       }},
      {"leaf key repeated in a parent",
       [&](RatchetTree& t) {
         change_parent(t, root, [&](ParentNode& p) {
           p.encryption_key = t.leaf_node(LeafIndex{0})->encryption_key;
         });
       }},
  };
  EXPECT_NO_THROW(good.verify(suite, group.group_id()));
  for (const auto& c : cases) {
    RatchetTree tree = good;
    c.change(tree);
    EXPECT_THROW(tree.verify(suite, group.group_id()), ProtocolError) << c.name;
  }
}

TEST(UpdatePathProcessing, RefusesTamperedPaths) {
  Group group(suite_xwing, 50);
  grow_to_six(group);
  const auto& suite = group.suite();
  const LeafIndex sender{3};
  Participant& committer = group.members().at(sender.value);
  RatchetTree sent = committer.tree;
  const PendingPath pending =
      prepare_update_path(suite, sent, sender, *sent.leaf_node(sender), committer.signature_key,
                          group.group_id(), group.random());
  const Bytes context = group.group_context(sent);
  const UpdatePath path = encrypt_update_path(suite, sent, pending, context, {}, group.random());
  ASSERT_GE(path.nodes.size(), 2u);

  using Change = std::function<void(UpdatePath&)>;
  const struct {
    const char* name;
    Change change;
  } merge_cases[] = {
      {"node missing", [](UpdatePath& p) { p.nodes.pop_back(); }},
      {"node key changed", [](UpdatePath& p) { p.nodes[0].encryption_key.data[5] ^= 1; }},
      {"leaf signature changed", [](UpdatePath& p) { p.leaf_node.signature[0] ^= 1; }},
      {"leaf source update", [](UpdatePath& p) { p.leaf_node.source = LeafNodeSource::update; }},
      {"node key repeated",
       [](UpdatePath& p) { p.nodes[1].encryption_key = p.nodes[0].encryption_key; }},
  };
  const RatchetTree before = group.members().at(0).tree;
  for (const auto& c : merge_cases) {
    UpdatePath bad = path;
    c.change(bad);
    RatchetTree tree = before;
    EXPECT_THROW(merge_update_path(suite, tree, sender, bad, group.group_id()), ProtocolError)
        << c.name;
    EXPECT_EQ(tree, before) << c.name;
  }
  // The path's leaf is refused where it doesn't change the leaf's key.
  {
    RatchetTree tree = before;
    merge_update_path(suite, tree, sender, path, group.group_id());
    EXPECT_THROW(merge_update_path(suite, tree, sender, path, group.group_id()), ProtocolError);
  }

  RatchetTree merged = before;
  merge_update_path(suite, merged, sender, path, group.group_id());
  Participant& receiver = group.members().at(0);
  const struct {
    const char* name;
    Change change;
    Bytes context;
  } decrypt_cases[] = {
      {"ciphertext changed",
       [](UpdatePath& p) {
         for (auto& n : p.nodes)
           for (auto& ct : n.encrypted_path_secret) ct.ciphertext[0] ^= 1;
       },
       context},
      {"ciphertext missing", [](UpdatePath& p) { p.nodes.back().encrypted_path_secret.pop_back(); },
       context},
      {"another group context", [](UpdatePath&) {}, bytes("not the context")},
  };
  for (const auto& c : decrypt_cases) {
    UpdatePath bad = path;
    c.change(bad);
    TreeKemPrivate keys = *receiver.keys;
    EXPECT_THROW(decrypt_update_path(suite, merged, sender, bad, keys, c.context, {}),
                 ProtocolError)
        << c.name;
    EXPECT_EQ(keys.encode(), receiver.keys->encode()) << c.name;
  }
  TreeKemPrivate keys = *receiver.keys;
  EXPECT_EQ(decrypt_update_path(suite, merged, sender, path, keys, context, {}).commit_secret,
            pending.commit_secret);
  // A path secret that doesn't give the tree's key is refused when implanted.
  TreeKemPrivate joiner = *receiver.keys;
  EXPECT_THROW(joiner.implant(suite, merged, merged.root(), Secret(Bytes(32, 7))), ProtocolError);
}

TEST(TreeKemPrivateEncoding, RefusesMalformedState) {
  const auto& suite = CipherSuite::get(suite_x25519);
  auto random = seeded(60);
  const TreeKemPrivate state(suite, LeafIndex{2}, suite.hpke_key_pair(random).private_key);
  const Secret good = state.encode();
  EXPECT_EQ(TreeKemPrivate::decode(good.view()).encode(), good);

  const auto encoding = [](std::uint32_t leaf, std::vector<std::uint32_t> nodes) {
    Writer w;
    w.u32(leaf);
    w.vector([&](Writer& inner) {
      for (auto x : nodes) {
        inner.u32(x);
        inner.opaque(Bytes(32, 1));
        inner.opaque(Bytes(32, 2));
      }
    });
    return w.take();
  };
  Bytes trailing(good.view().begin(), good.view().end());
  trailing.push_back(0);
  const struct {
    const char* name;
    Bytes encoded;
  } cases[] = {
      {"trailing byte", trailing},
      {"no key for the leaf", encoding(2, {3})},
      {"key for a node off the path", encoding(2, {1, 4})},
      {"keys out of order", encoding(2, {4, 3})},
      {"key repeated", encoding(2, {4, 4})},
      {"truncated", Bytes{0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_THROW(TreeKemPrivate::decode(c.encoded), DecodeError) << c.name;
  EXPECT_NO_THROW(TreeKemPrivate::decode(encoding(2, {3, 4, 7})));
}

}  // namespace
}  // namespace mls
