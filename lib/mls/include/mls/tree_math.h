// Array-tree arithmetic of RFC 9420 appendix C. A tree of n leaves has 2n − 1 nodes; leaf i is
// node 2i. Leaf and node indexes are distinct types so that one can't be passed for the other.
// Pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace mls {

struct LeafIndex {
  std::uint32_t value = 0;
  auto operator<=>(const LeafIndex&) const = default;
};

struct NodeIndex {
  std::uint32_t value = 0;
  auto operator<=>(const NodeIndex&) const = default;
};

namespace tree_math {

inline NodeIndex node_of(LeafIndex leaf) { return NodeIndex{2 * leaf.value}; }
inline bool is_leaf(NodeIndex x) { return (x.value & 1) == 0; }
// Only for leaf nodes.
inline LeafIndex leaf_of(NodeIndex x) { return LeafIndex{x.value / 2}; }

// The number of nodes of a tree with `leaves` leaves (leaves ≥ 1).
std::uint32_t node_width(std::uint32_t leaves);
// The level of a node: 0 for leaves.
std::uint32_t level(NodeIndex x);
NodeIndex root(std::uint32_t leaves);
// Only for parent nodes.
NodeIndex left(NodeIndex x);
NodeIndex right(NodeIndex x);
// Only for nodes other than the root.
NodeIndex parent(NodeIndex x, std::uint32_t leaves);
NodeIndex sibling(NodeIndex x, std::uint32_t leaves);
// The parents from x's parent up to the root (empty for the root).
std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t leaves);
// The siblings of x and of each node of its direct path but the root.
std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t leaves);
// The lowest node that has both x and y below it (or is one of them).
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);

}  // namespace tree_math
}  // namespace mls
