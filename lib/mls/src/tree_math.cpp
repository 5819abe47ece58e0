// The array-tree arithmetic of RFC 9420 appendix C, for trees whose leaf count is a power of two
// (as an MLS tree's always is). Node x sits at level `level(x)`, the number of trailing one
// bits of its index:
//
//                 3                level 2
//           ______|______
//          1             5         level 1
//        __|__         __|__
//       0     2       4     6      level 0 (leaves 0..3)
#include "mls/tree_math.h"

#include <stdexcept>

namespace mls::tree_math {
namespace {

// floor(log2(x)); 0 for 0.
std::uint32_t log2(std::uint64_t x) {
  std::uint32_t k = 0;
  while ((x >> k) > 1) ++k;
  return k;
}

void require_in_tree(NodeIndex x, std::uint32_t leaves) {
  if (x.value >= node_width(leaves)) throw std::invalid_argument("mls: node outside the tree");
}

}  // namespace

std::uint32_t node_width(std::uint32_t leaves) {
  if (leaves == 0) return 0;
  if (leaves > (1u << 31)) throw std::invalid_argument("mls: too many leaves");
  return 2 * (leaves - 1) + 1;
}

std::uint32_t level(NodeIndex x) {
  std::uint32_t k = 0;
  while (k < 32 && ((x.value >> k) & 1) == 1) ++k;
  return k;
}

NodeIndex root(std::uint32_t leaves) {
  if (leaves == 0) throw std::invalid_argument("mls: a tree without leaves has no root");
  return NodeIndex{static_cast<std::uint32_t>((std::uint64_t{1} << log2(node_width(leaves))) - 1)};
}

NodeIndex left(NodeIndex x) {
  const auto k = level(x);
  if (k == 0) throw std::invalid_argument("mls: a leaf has no children");
  return NodeIndex{x.value ^ (1u << (k - 1))};
}

NodeIndex right(NodeIndex x) {
  const auto k = level(x);
  if (k == 0) throw std::invalid_argument("mls: a leaf has no children");
  return NodeIndex{static_cast<std::uint32_t>(x.value ^ (std::uint64_t{3} << (k - 1)))};
}

NodeIndex parent(NodeIndex x, std::uint32_t leaves) {
  require_in_tree(x, leaves);
  if (x == root(leaves)) throw std::invalid_argument("mls: the root has no parent");
  const auto k = level(x);
  const std::uint64_t v = x.value;
  const std::uint64_t b = (v >> (k + 1)) & 1;
  return NodeIndex{static_cast<std::uint32_t>((v | (std::uint64_t{1} << k)) ^ (b << (k + 1)))};
}

NodeIndex sibling(NodeIndex x, std::uint32_t leaves) {
  const auto p = parent(x, leaves);
  return x < p ? right(p) : left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t leaves) {
  require_in_tree(x, leaves);
  const auto r = root(leaves);
  std::vector<NodeIndex> path;
  while (x != r) {
    x = parent(x, leaves);
    path.push_back(x);
  }
  return path;
}

std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t leaves) {
  require_in_tree(x, leaves);
  const auto r = root(leaves);
  std::vector<NodeIndex> siblings;
  while (x != r) {
    siblings.push_back(sibling(x, leaves));
    x = parent(x, leaves);
  }
  return siblings;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  // The ancestor's index shares the high bits of x and y above the first bit where they differ,
  // then a zero at that bit and ones below it.
  std::uint64_t xn = x.value;
  std::uint64_t yn = y.value;
  // One node under the other: the upper one is the ancestor.
  const auto lx = level(x) + 1;
  const auto ly = level(y) + 1;
  if (lx <= ly && (xn >> ly) == (yn >> ly)) return y;
  if (ly <= lx && (xn >> lx) == (yn >> lx)) return x;
  std::uint32_t k = 0;
  while (xn != yn) {
    xn >>= 1;
    yn >>= 1;
    ++k;
  }
  return NodeIndex{static_cast<std::uint32_t>((xn << k) + (std::uint64_t{1} << (k - 1)) - 1)};
}

}  // namespace mls::tree_math
