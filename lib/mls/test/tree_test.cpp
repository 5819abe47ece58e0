// What the vectors leave out of the public tree: the refusal of malformed ratchet_tree
// encodings, truncation after removing the last leaves, unmerged-leaf bookkeeping on Add, and
// each refusal of section 7.3 leaf node validation.
#include "mls/tree.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "helpers.h"
#include "mls/errors.h"

namespace mls {
namespace {

using testing::bytes;
using testing::seeded;

const CipherSuite& suite() { return CipherSuite::get(suite_xwing); }

// An unsigned leaf: enough for the tree's shape and encodings.
LeafNode plain_leaf(std::uint32_t n) {
  LeafNode leaf;
  leaf.encryption_key.data = Bytes(32, static_cast<std::uint8_t>(n));
  leaf.signature_key.data = Bytes(32, static_cast<std::uint8_t>(0x80 + n));
  leaf.credential = Credential::basic(bytes("member " + std::to_string(n)));
  leaf.capabilities.credentials = {credential_basic};
  return leaf;
}

Node parent_with_key(std::uint8_t k) {
  ParentNode p;
  p.encryption_key.data = Bytes(32, k);
  return Node{p};
}

// optional<Node> ratchet_tree<V> written as given, however malformed.
Bytes raw_tree(const std::vector<std::optional<Node>>& nodes) {
  Writer w;
  w.vector([&](Writer& inner) {
    for (const auto& n : nodes)
      inner.optional(n ? &*n : nullptr, [](Writer& o, const Node& node) { write_node(o, node); });
  });
  return w.take();
}

// A one-node tree whose leaf body is `body` (after the node type byte).
Bytes tree_with_leaf_body(const std::function<void(Writer&)>& body) {
  Writer leaf;
  body(leaf);
  Writer w;
  w.vector([&](Writer& inner) {
    inner.u8(1);  // present
    inner.u8(1);  // leaf
    inner.raw(leaf.bytes());
  });
  return w.take();
}

TEST(RatchetTreeEncoding, RefusesMalformedTrees) {
  const Node leaf{plain_leaf(1)};
  Bytes trailing = raw_tree({leaf, parent_with_key(9), leaf});
  trailing.push_back(0);
  const auto leaf_prefix = [](Writer& w) {
    w.opaque(Bytes(32, 1));
    w.opaque(Bytes(32, 2));
  };
  const struct {
    const char* name;
    Bytes encoded;
  } cases[] = {
      {"empty list", raw_tree({})},
      {"blank last node", raw_tree({leaf, std::nullopt})},
      {"parent node at a leaf's place", raw_tree({parent_with_key(9)})},
      {"leaf node at a parent's place", raw_tree({leaf, leaf, leaf})},
      {"trailing byte", trailing},
      {"presence byte 2", Bytes{0x02, 0x02, 0x01}},
      {"node type 3", Bytes{0x02, 0x01, 0x03}},
      {"credential type 7", tree_with_leaf_body([&](Writer& w) {
         leaf_prefix(w);
         w.u16(7);
         w.opaque(bytes("id"));
       })},
      {"leaf node source 4", tree_with_leaf_body([&](Writer& w) {
         leaf_prefix(w);
         write_credential(w, Credential::basic(bytes("id")));
         write_capabilities(w, {});
         w.u8(4);
         write_extensions(w, {});
         w.opaque(Bytes{});
       })},
      {"odd-length capability list", tree_with_leaf_body([&](Writer& w) {
         leaf_prefix(w);
         write_credential(w, Credential::basic(bytes("id")));
         w.opaque(Bytes{0x00, 0x01, 0x00});  // versions
       })},
  };
  for (const auto& c : cases) EXPECT_THROW(decode_ratchet_tree(c.encoded), DecodeError) << c.name;

  // The same nodes, well formed: three nodes pad to a two-leaf tree and re-encode unchanged.
  const Bytes good = raw_tree({leaf, parent_with_key(9), leaf});
  const RatchetTree tree = decode_ratchet_tree(good);
  EXPECT_EQ(tree.leaf_count(), 2u);
  EXPECT_EQ(encode_ratchet_tree(tree), good);
  // Two nodes pad to three.
  const RatchetTree short_tree = decode_ratchet_tree(raw_tree({leaf, parent_with_key(9)}));
  EXPECT_EQ(short_tree.node_count(), 3u);
  EXPECT_TRUE(short_tree.blank(NodeIndex{2}));
}

TEST(RatchetTreeEncoding, X509CredentialRoundTrips) {
  LeafNode leaf = plain_leaf(1);
  leaf.credential = Credential::x509({bytes("end entity"), bytes("intermediate"), {}});
  const RatchetTree tree(leaf);
  EXPECT_EQ(decode_ratchet_tree(encode_ratchet_tree(tree)), tree);
}

TEST(RatchetTreeShape, RemovingTheLastLeavesTruncates) {
  const struct {
    std::uint32_t members;
    std::vector<std::uint32_t> removed;
    std::uint32_t leaves;
    std::uint32_t encoded_nodes;  // entries in the ratchet_tree encoding
  } cases[] = {
      {2, {1}, 1, 1},
      {5, {4}, 4, 7},
      {5, {4, 3}, 4, 5},
      {3, {1}, 4, 5},
      {8, {7, 6, 5, 4}, 4, 7},
      {8, {4, 5, 6, 7, 3, 2}, 2, 3},
      {8, {1, 2, 3, 4, 5, 6, 7}, 1, 1},
      {8, {6, 2, 3}, 8, 15},
  };
  for (const auto& c : cases) {
    RatchetTree tree;
    for (std::uint32_t i = 0; i < c.members; ++i) tree.add_leaf(plain_leaf(i));
    for (auto r : c.removed) tree.remove_leaf(LeafIndex{r});
    const std::string name =
        std::to_string(c.members) + " members, " + std::to_string(c.removed.size()) + " removed";
    EXPECT_EQ(tree.leaf_count(), c.leaves) << name;
    EXPECT_EQ(tree.member_count(), c.members - c.removed.size()) << name;
    const Bytes encoded = encode_ratchet_tree(tree);
    Reader r(encoded);
    std::uint32_t entries = 0;
    r.each([&](Reader& inner) {
      if (inner.present()) read_node(inner);
      ++entries;
    });
    EXPECT_EQ(entries, c.encoded_nodes) << name;
    EXPECT_EQ(decode_ratchet_tree(encoded), tree) << name;
  }
  // A removed leaf's place is the next one taken; a full tree doubles.
  RatchetTree tree;
  for (std::uint32_t i = 0; i < 4; ++i) tree.add_leaf(plain_leaf(i));
  tree.remove_leaf(LeafIndex{1});
  EXPECT_EQ(tree.add_leaf(plain_leaf(10)).value, 1u);
  EXPECT_EQ(tree.add_leaf(plain_leaf(11)).value, 4u);
  EXPECT_EQ(tree.leaf_count(), 8u);
  EXPECT_THROW(tree.remove_leaf(LeafIndex{5}), std::invalid_argument);
  EXPECT_THROW(tree.update_leaf(LeafIndex{6}, plain_leaf(12)), std::invalid_argument);
}

TEST(RatchetTreeShape, AddedLeavesAreUnmergedAtNonBlankParentsInOrder) {
  RatchetTree tree;
  for (std::uint32_t i = 0; i < 8; ++i) tree.add_leaf(plain_leaf(i));
  tree.remove_leaf(LeafIndex{1});
  tree.remove_leaf(LeafIndex{2});
  ParentNode root;
  root.encryption_key.data = Bytes(32, 0x70);
  root.unmerged_leaves = {LeafIndex{5}};
  tree.set_parent_node(NodeIndex{7}, root);
  ParentNode left;
  left.encryption_key.data = Bytes(32, 0x30);
  tree.set_parent_node(NodeIndex{3}, left);

  EXPECT_EQ(tree.add_leaf(plain_leaf(20)).value, 1u);
  EXPECT_EQ(tree.add_leaf(plain_leaf(21)).value, 2u);
  const std::vector<LeafIndex> at_root{LeafIndex{1}, LeafIndex{2}, LeafIndex{5}};
  const std::vector<LeafIndex> at_left{LeafIndex{1}, LeafIndex{2}};
  EXPECT_EQ(tree.parent_node(NodeIndex{7})->unmerged_leaves, at_root);
  EXPECT_EQ(tree.parent_node(NodeIndex{3})->unmerged_leaves, at_left);
  EXPECT_TRUE(tree.blank(NodeIndex{1}));
  EXPECT_TRUE(tree.blank(NodeIndex{5}));
  // Resolutions carry the unmerged leaves after their node; excluded leaves drop out of both.
  const std::vector<NodeIndex> res{NodeIndex{7}, NodeIndex{2}, NodeIndex{4}, NodeIndex{10}};
  EXPECT_EQ(tree.resolution(NodeIndex{7}), res);
  const LeafIndex excluded[] = {LeafIndex{2}, LeafIndex{0}};
  const std::vector<NodeIndex> res_excluded{NodeIndex{3}, NodeIndex{2}};
  EXPECT_EQ(tree.resolution(NodeIndex{3}, excluded), res_excluded);
  // An Update blanks the path again.
  tree.update_leaf(LeafIndex{2}, plain_leaf(22));
  EXPECT_TRUE(tree.blank(NodeIndex{3}));
  EXPECT_TRUE(tree.blank(NodeIndex{7}));
}

struct Member {
  LeafNode leaf;
  Secret signature_private_key;
};

Member key_package_member(RandomSource& random, std::uint32_t n) {
  const auto& s = suite();
  KeyPair sig = s.signature_key_pair(random);
  LeafNode leaf;
  leaf.encryption_key.data = s.hpke_key_pair(random).public_key;
  leaf.signature_key.data = sig.public_key;
  leaf.credential = Credential::basic(bytes("member " + std::to_string(n)));
  leaf.capabilities.versions = {1};
  leaf.capabilities.cipher_suites = {suite_xwing};
  leaf.capabilities.credentials = {credential_basic};
  leaf.capabilities.extensions = {0xff00};
  leaf.lifetime = {1000, 2000};
  leaf.extensions = {{0x0001, bytes("app id")}, {0xff00, bytes("listed")}};
  leaf.sign(s, sig.private_key, {}, LeafIndex{});
  return {std::move(leaf), std::move(sig.private_key)};
}

TEST(LeafNodeValidation, RefusesEachBrokenRule) {
  auto random = seeded(1);
  const Member existing = key_package_member(random, 0);
  const RatchetTree tree(existing.leaf);
  const Member joiner = key_package_member(random, 1);

  using Change = std::function<void(LeafNode&, const Secret&, LeafNodeRules&)>;
  const auto resign = [](LeafNode& l, const Secret& key) { l.sign(suite(), key, {}, LeafIndex{}); };
  const struct {
    const char* name;
    Change change;
    bool valid;
  } cases[] = {
      {"as made", [](LeafNode&, const Secret&, LeafNodeRules&) {}, true},
      {"within its lifetime", [](LeafNode&, const Secret&, LeafNodeRules& r) { r.now = 1500; },
       true},
      {"another source required",
       [](LeafNode&, const Secret&, LeafNodeRules& r) { r.source = LeafNodeSource::update; },
       false},
      {"changed after signing",
       [](LeafNode& l, const Secret&, LeafNodeRules&) { l.credential.identity.push_back('!'); },
       false},
      {"past its lifetime", [](LeafNode&, const Secret&, LeafNodeRules& r) { r.now = 2001; },
       false},
      {"before its lifetime", [](LeafNode&, const Secret&, LeafNodeRules& r) { r.now = 999; },
       false},
      {"unlisted extension",
       [&](LeafNode& l, const Secret& k, LeafNodeRules&) {
         l.extensions.push_back({0xff01, {}});
         resign(l, k);
       },
       false},
      {"own credential type unlisted",
       [&](LeafNode& l, const Secret& k, LeafNodeRules&) {
         l.capabilities.credentials = {credential_x509};
         resign(l, k);
       },
       false},
      {"credential type the other member lacks",
       [&](LeafNode& l, const Secret& k, LeafNodeRules&) {
         l.credential = Credential::x509({bytes("cert")});
         l.capabilities.credentials = {credential_basic, credential_x509};
         resign(l, k);
       },
       false},
      {"signature key of the other member",
       [&](LeafNode& l, const Secret&, LeafNodeRules&) {
         l.signature_key = existing.leaf.signature_key;
         resign(l, existing.signature_private_key);
       },
       false},
      {"encryption key of the other member",
       [&](LeafNode& l, const Secret& k, LeafNodeRules&) {
         l.encryption_key = existing.leaf.encryption_key;
         resign(l, k);
       },
       false},
      {"required extension missing",
       [](LeafNode&, const Secret&, LeafNodeRules& r) { r.required_extensions = {0xff02}; }, false},
      {"required credential missing",
       [](LeafNode&, const Secret&, LeafNodeRules& r) {
         r.required_credentials = {credential_x509};
       },
       false},
      {"required default proposal",
       [](LeafNode&, const Secret&, LeafNodeRules& r) { r.required_proposals = {0x0001}; }, true},
  };
  for (const auto& c : cases) {
    LeafNode leaf = joiner.leaf;
    LeafNodeRules rules;
    rules.source = LeafNodeSource::key_package;
    c.change(leaf, joiner.signature_private_key, rules);
    if (c.valid)
      EXPECT_NO_THROW(validate_leaf_node(suite(), tree, leaf, rules)) << c.name;
    else
      EXPECT_THROW(validate_leaf_node(suite(), tree, leaf, rules), ProtocolError) << c.name;
  }
}

TEST(LeafNodeValidation, UpdateSignatureCoversGroupAndLeaf) {
  auto random = seeded(2);
  Member member = key_package_member(random, 0);
  RatchetTree tree(member.leaf);
  tree.add_leaf(key_package_member(random, 1).leaf);

  LeafNode update = member.leaf;
  update.source = LeafNodeSource::update;
  update.encryption_key.data = suite().hpke_key_pair(random).public_key;
  const Bytes group = bytes("group"), other_group = bytes("other group");
  update.sign(suite(), member.signature_private_key, group, LeafIndex{0});
  LeafNodeRules rules;
  rules.group_id = group;
  rules.leaf = LeafIndex{0};
  rules.source = LeafNodeSource::update;
  // Its own old leaf is the one replaced: sharing its signature key is fine.
  EXPECT_NO_THROW(validate_leaf_node(suite(), tree, update, rules));
  rules.group_id = other_group;
  EXPECT_THROW(validate_leaf_node(suite(), tree, update, rules), ProtocolError);
  rules.group_id = group;
  rules.leaf = LeafIndex{1};
  EXPECT_THROW(validate_leaf_node(suite(), tree, update, rules), ProtocolError);
  rules.leaf.reset();
  EXPECT_THROW(validate_leaf_node(suite(), tree, update, rules), ProtocolError);
}

}  // namespace
}  // namespace mls
