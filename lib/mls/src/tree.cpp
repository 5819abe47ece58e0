// The ratchet tree's shape: node access, resolutions, filtered direct paths, adding, updating
// and removing leaves (RFC 9420 sections 4.1, 7.7 and 12.1.1-12.1.3) and the ratchet_tree
// encoding (12.4.3.3).
#include <algorithm>
#include <string>

#include "mls/errors.h"
#include "mls/tree.h"

namespace mls {
namespace {

bool excluded_leaf(std::span<const LeafIndex> excluded, LeafIndex leaf) {
  return std::find(excluded.begin(), excluded.end(), leaf) != excluded.end();
}

}  // namespace

RatchetTree::RatchetTree(LeafNode creator) : leaves_(1), nodes_(1) {
  nodes_[0] = Node{std::move(creator)};
}

void RatchetTree::require(NodeIndex x) const {
  if (x.value >= nodes_.size()) throw std::invalid_argument("mls: node outside the tree");
}

const std::optional<Node>& RatchetTree::node(NodeIndex x) const {
  require(x);
  return nodes_[x.value];
}

const LeafNode* RatchetTree::leaf_node(LeafIndex leaf) const {
  const auto& n = node(tree_math::node_of(leaf));
  return n ? &n->leaf() : nullptr;
}

const ParentNode* RatchetTree::parent_node(NodeIndex x) const {
  if (tree_math::is_leaf(x)) throw std::invalid_argument("mls: not a parent node");
  const auto& n = node(x);
  return n ? &n->parent() : nullptr;
}

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex x,
                                               std::span<const LeafIndex> excluded) const {
  const auto& n = node(x);
  std::vector<NodeIndex> out;
  if (tree_math::is_leaf(x)) {
    if (n && !excluded_leaf(excluded, tree_math::leaf_of(x))) out.push_back(x);
    return out;
  }
  if (n) {
    out.push_back(x);
    for (auto leaf : n->parent().unmerged_leaves) {
      // A tree from a peer lists whatever leaves it likes; only a non-blank leaf of this tree
      // may stand in a resolution.
      if (leaf.value >= leaves_ || !nodes_[2 * std::size_t{leaf.value}])
        throw ProtocolError("mls: node " + std::to_string(x.value) + " lists unmerged leaf " +
                            std::to_string(leaf.value) + ", which isn't a member");
      if (!excluded_leaf(excluded, leaf)) out.push_back(tree_math::node_of(leaf));
    }
    return out;
  }
  out = resolution(tree_math::left(x), excluded);
  auto right = resolution(tree_math::right(x), excluded);
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex leaf) const {
  const auto x = tree_math::node_of(leaf);
  require(x);
  const auto path = tree_math::direct_path(x, leaves_);
  const auto copath = tree_math::copath(x, leaves_);
  std::vector<NodeIndex> out;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (!resolution(copath[i]).empty()) out.push_back(path[i]);
  return out;
}

std::optional<LeafIndex> RatchetTree::find_leaf(const LeafNode& leaf) const {
  for (std::uint32_t i = 0; i < leaves_; ++i) {
    const LeafNode* n = leaf_node(LeafIndex{i});
    if (n && *n == leaf) return LeafIndex{i};
  }
  return std::nullopt;
}

std::uint32_t RatchetTree::member_count() const {
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < leaves_; ++i)
    if (nodes_[2 * i]) ++count;
  return count;
}

LeafIndex RatchetTree::add_leaf(LeafNode leaf) {
  std::uint32_t index = 0;
  while (index < leaves_ && nodes_[2 * index]) ++index;
  if (index == leaves_) {
    // No blank leaf: a new root with the old tree on its left and a blank tree on its right.
    if (leaves_ > (1u << 30)) throw std::length_error("mls: tree too large");
    leaves_ = leaves_ == 0 ? 1 : 2 * leaves_;
    nodes_.resize(tree_math::node_width(leaves_));
  }
  const LeafIndex added{index};
  for (auto p : tree_math::direct_path(tree_math::node_of(added), leaves_)) {
    auto& n = nodes_[p.value];
    if (!n) continue;
    auto& unmerged = std::get<ParentNode>(n->value).unmerged_leaves;
    unmerged.insert(std::upper_bound(unmerged.begin(), unmerged.end(), added), added);
  }
  nodes_[2 * index] = Node{std::move(leaf)};
  return added;
}

void RatchetTree::update_leaf(LeafIndex leaf, LeafNode node) {
  if (!leaf_node(leaf)) throw std::invalid_argument("mls: update of a blank leaf");
  nodes_[2 * leaf.value] = Node{std::move(node)};
  blank_direct_path(leaf);
}

void RatchetTree::remove_leaf(LeafIndex leaf) {
  if (!leaf_node(leaf)) throw std::invalid_argument("mls: removal of a blank leaf");
  nodes_[2 * leaf.value].reset();
  blank_direct_path(leaf);
  truncate();
}

void RatchetTree::truncate() {
  // While the right half holds no leaf, the left child of the root becomes the root.
  while (leaves_ > 1) {
    bool right_empty = true;
    for (std::uint32_t i = leaves_ / 2; i < leaves_ && right_empty; ++i)
      right_empty = !nodes_[2 * i];
    if (!right_empty) break;
    leaves_ /= 2;
    nodes_.resize(tree_math::node_width(leaves_));
  }
}

void RatchetTree::blank_direct_path(LeafIndex leaf) {
  const auto x = tree_math::node_of(leaf);
  require(x);
  for (auto p : tree_math::direct_path(x, leaves_)) nodes_[p.value].reset();
}

void RatchetTree::set_leaf_node(LeafIndex leaf, LeafNode node) {
  const auto x = tree_math::node_of(leaf);
  require(x);
  nodes_[x.value] = Node{std::move(node)};
}

void RatchetTree::set_parent_node(NodeIndex x, ParentNode node) {
  require(x);
  if (tree_math::is_leaf(x)) throw std::invalid_argument("mls: not a parent node");
  nodes_[x.value] = Node{std::move(node)};
}

void write_ratchet_tree(Writer& w, const RatchetTree& tree) {
  std::size_t end = tree.nodes_.size();
  while (end > 0 && !tree.nodes_[end - 1]) --end;
  w.vector([&](Writer& inner) {
    for (std::size_t i = 0; i < end; ++i) {
      const auto& n = tree.nodes_[i];
      inner.optional(n ? &*n : nullptr, [](Writer& o, const Node& node) { write_node(o, node); });
    }
  });
}

RatchetTree read_ratchet_tree(Reader& r) {
  RatchetTree tree;
  r.each([&](Reader& inner) {
    if (inner.present()) {
      Node node = read_node(inner);
      const bool leaf_position = tree.nodes_.size() % 2 == 0;
      if (node.is_leaf() != leaf_position)
        throw DecodeError("mls: ratchet tree node " + std::to_string(tree.nodes_.size()) +
                          " is of the wrong kind");
      tree.nodes_.emplace_back(std::move(node));
    } else {
      tree.nodes_.emplace_back();
    }
  });
  if (tree.nodes_.empty()) throw DecodeError("mls: empty ratchet tree");
  if (!tree.nodes_.back()) throw DecodeError("mls: ratchet tree ends in a blank node");
  // Pad with blanks to the smallest full tree: 2^(d+1) - 1 nodes.
  std::uint32_t leaves = 1;
  while (tree_math::node_width(leaves) < tree.nodes_.size()) leaves *= 2;
  tree.leaves_ = leaves;
  tree.nodes_.resize(tree_math::node_width(leaves));
  return tree;
}

Bytes encode_ratchet_tree(const RatchetTree& tree) {
  Writer w;
  write_ratchet_tree(w, tree);
  return w.take();
}

RatchetTree decode_ratchet_tree(std::span<const std::uint8_t> data) {
  return decode_all<RatchetTree>(data, [](Reader& r) { return read_ratchet_tree(r); });
}

}  // namespace mls
