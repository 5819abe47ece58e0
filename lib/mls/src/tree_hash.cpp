// Tree hashes (RFC 9420 section 7.8), parent hashes (7.9) and the checks of a whole tree
// (7.9.2, 12.4.3.1).
#include <algorithm>
#include <set>
#include <string>

#include "mls/errors.h"
#include "mls/tree.h"

namespace mls {
namespace {

using tree_math::is_leaf;
using tree_math::leaf_of;
using tree_math::node_of;

[[noreturn]] void refuse(const std::string& why) { throw ProtocolError("mls: " + why); }

// Whether leaf `l` is in the subtree under x: node x at level k spans the node indexes
// x - (2^k - 1) .. x + (2^k - 1).
bool under(NodeIndex x, LeafIndex l) {
  const std::uint64_t half = (std::uint64_t{1} << tree_math::level(x)) - 1;
  const std::uint64_t n = node_of(l).value;
  return n + half >= x.value && n <= x.value + half;
}

bool any_under(NodeIndex x, const std::vector<LeafIndex>& leaves) {
  return std::any_of(leaves.begin(), leaves.end(), [&](LeafIndex l) { return under(x, l); });
}

// TreeHashInput with node_type leaf.
Bytes leaf_hash(const CipherSuite& suite, LeafIndex leaf, const LeafNode* node) {
  Writer w;
  w.u8(1);
  w.u32(leaf.value);
  w.optional(node, [](Writer& o, const LeafNode& n) { write_leaf_node(o, n); });
  return suite.hash(w.bytes());
}

// TreeHashInput with node_type parent.
Bytes parent_hash_input(const CipherSuite& suite, const ParentNode* node, const Bytes& left,
                        const Bytes& right) {
  Writer w;
  w.u8(2);
  w.optional(node, [](Writer& o, const ParentNode& n) { write_parent_node(o, n); });
  w.opaque(left);
  w.opaque(right);
  return suite.hash(w.bytes());
}

void hash_subtree(const CipherSuite& suite, const RatchetTree& tree, NodeIndex x,
                  std::vector<Bytes>& out) {
  if (is_leaf(x)) {
    out[x.value] = leaf_hash(suite, leaf_of(x), tree.leaf_node(leaf_of(x)));
    return;
  }
  const auto l = tree_math::left(x), r = tree_math::right(x);
  hash_subtree(suite, tree, l, out);
  hash_subtree(suite, tree, r, out);
  out[x.value] = parent_hash_input(suite, tree.parent_node(x), out[l.value], out[r.value]);
}

// The tree hash of x's subtree with the leaves in `removed` blanked and dropped from every
// unmerged-leaf list; subtrees that hold none of them keep their hash from `hashes`.
Bytes hash_without(const CipherSuite& suite, const RatchetTree& tree, NodeIndex x,
                   const std::vector<LeafIndex>& removed, const std::vector<Bytes>& hashes) {
  if (!any_under(x, removed)) return hashes[x.value];
  if (is_leaf(x)) return leaf_hash(suite, leaf_of(x), nullptr);
  const auto left = hash_without(suite, tree, tree_math::left(x), removed, hashes);
  const auto right = hash_without(suite, tree, tree_math::right(x), removed, hashes);
  const ParentNode* p = tree.parent_node(x);
  if (!p) return parent_hash_input(suite, nullptr, left, right);
  ParentNode trimmed = *p;
  std::erase_if(trimmed.unmerged_leaves, [&](LeafIndex l) {
    return std::find(removed.begin(), removed.end(), l) != removed.end();
  });
  return parent_hash_input(suite, &trimmed, left, right);
}

// The parent_hash field of a node, if it has one (leaves only with source commit).
const Bytes* parent_hash_field(const Node& node) {
  if (!node.is_leaf()) return &node.parent().parent_hash;
  const auto& leaf = node.leaf();
  return leaf.source == LeafNodeSource::commit ? &leaf.parent_hash : nullptr;
}

}  // namespace

std::vector<Bytes> RatchetTree::tree_hashes(const CipherSuite& suite) const {
  std::vector<Bytes> out(nodes_.size());
  if (leaves_ > 0) hash_subtree(suite, *this, root(), out);
  return out;
}

Bytes RatchetTree::tree_hash(const CipherSuite& suite) const {
  if (leaves_ == 0) throw std::invalid_argument("mls: an empty tree has no tree hash");
  return tree_hashes(suite)[root().value];
}

Bytes RatchetTree::parent_hash(const CipherSuite& suite, NodeIndex p, NodeIndex sibling,
                               const std::vector<Bytes>& hashes) const {
  const ParentNode* node = parent_node(p);
  if (!node) throw std::invalid_argument("mls: parent hash of a blank node");
  if (hashes.size() != nodes_.size()) throw std::invalid_argument("mls: stale tree hashes");
  Writer w;
  write_hpke_public_key(w, node->encryption_key);
  w.opaque(node->parent_hash);
  w.opaque(hash_without(suite, *this, sibling, node->unmerged_leaves, hashes));
  return suite.hash(w.bytes());
}

void RatchetTree::verify_parent_hashes(const CipherSuite& suite) const {
  const auto hashes = tree_hashes(suite);
  for (std::uint32_t i = 1; i < nodes_.size(); i += 2) {
    const NodeIndex p{i};
    const ParentNode* node = parent_node(p);
    if (!node) continue;
    // P is linked by a node D in the resolution of one child C whose parent_hash is P's parent
    // hash with the other child as sibling, where the rest of C's resolution is exactly P's
    // unmerged leaves under C (so D and P were neighbours on one filtered direct path).
    int links = 0;
    const NodeIndex children[2] = {tree_math::left(p), tree_math::right(p)};
    for (int side = 0; side < 2; ++side) {
      const NodeIndex c = children[side], s = children[1 - side];
      const Bytes expected = parent_hash(suite, p, s, hashes);
      const auto res = resolution(c);
      std::set<std::uint32_t> unmerged_under_c;
      for (auto l : node->unmerged_leaves)
        if (under(c, l)) unmerged_under_c.insert(node_of(l).value);
      for (auto d : res) {
        const Bytes* field = parent_hash_field(*nodes_[d.value]);
        if (!field || *field != expected) continue;
        std::set<std::uint32_t> rest;
        for (auto other : res)
          if (other != d) rest.insert(other.value);
        if (rest == unmerged_under_c) ++links;
      }
    }
    if (links != 1) refuse("parent hash of node " + std::to_string(i) + " isn't valid");
  }
}

void RatchetTree::verify_unmerged_leaves() const {
  for (std::uint32_t i = 1; i < nodes_.size(); i += 2) {
    const auto& n = nodes_[i];
    if (!n) continue;
    const NodeIndex p{i};
    const auto& unmerged = n->parent().unmerged_leaves;
    for (std::size_t k = 0; k < unmerged.size(); ++k) {
      const LeafIndex l = unmerged[k];
      // The range first: a leaf index past the tree has no node to look at, and one at or
      // above 2^31 would wrap round to another leaf's node.
      if (l.value >= leaves_ || !under(p, l) || !leaf_node(l))
        refuse("node " + std::to_string(i) + " lists a leaf it can't have as unmerged");
      if (k > 0 && !(unmerged[k - 1] < l))
        refuse("unmerged leaves of node " + std::to_string(i) + " aren't sorted");
      // Each non-blank node between the leaf and P lists it too.
      for (auto q : tree_math::direct_path(node_of(l), leaves_)) {
        if (q == p) break;
        const ParentNode* between = parent_node(q);
        if (between && std::find(between->unmerged_leaves.begin(), between->unmerged_leaves.end(),
                                 l) == between->unmerged_leaves.end())
          refuse("unmerged leaf " + std::to_string(l.value) + " missing below node " +
                 std::to_string(i));
      }
    }
  }
}

void RatchetTree::verify(const CipherSuite& suite, std::span<const std::uint8_t> group_id,
                         std::optional<std::uint64_t> now) const {
  if (leaves_ == 0) refuse("empty tree");
  // Resolutions, and so the parent hashes, take the unmerged leaves as members of the tree:
  // they are checked before anything uses them.
  verify_unmerged_leaves();
  verify_parent_hashes(suite);

  for (std::uint32_t i = 0; i < leaves_; ++i) {
    const LeafNode* leaf = leaf_node(LeafIndex{i});
    if (!leaf) continue;
    LeafNodeRules rules;
    rules.group_id = group_id;
    rules.leaf = LeafIndex{i};
    rules.now = now;
    validate_leaf_node(suite, *this, *leaf, rules);
  }

  std::set<Bytes> keys;
  for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
    const auto& n = nodes_[i];
    if (n && !keys.insert(n->encryption_key().data).second)
      refuse("encryption key of node " + std::to_string(i) + " is used twice");
  }
}

}  // namespace mls
