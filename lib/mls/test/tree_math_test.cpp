// What tree-math.json leaves out: direct paths, copaths, common ancestors and the refusals.
//
// The 8-leaf tree used here:
//                               7
//               ________________|________________
//              3                                 11
//       _______|_______                   _______|_______
//      1               5                 9               13
//    __|__           __|__             __|__           __|__
//   0     2         4     6           8     10        12     14
#include <gtest/gtest.h>

#include <stdexcept>

#include "mls/tree_math.h"

namespace mls::tree_math {
namespace {

std::vector<std::uint32_t> values(const std::vector<NodeIndex>& nodes) {
  std::vector<std::uint32_t> out;
  for (auto n : nodes) out.push_back(n.value);
  return out;
}

TEST(TreeMath, DirectPathAndCopath) {
  const struct {
    std::uint32_t node;
    std::vector<std::uint32_t> direct_path;
    std::vector<std::uint32_t> copath;
  } cases[] = {
      {0, {1, 3, 7}, {2, 5, 11}},
      {10, {9, 11, 7}, {8, 13, 3}},
      {14, {13, 11, 7}, {12, 9, 3}},
      {5, {3, 7}, {1, 11}},
      {7, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values(direct_path(NodeIndex{c.node}, 8)), c.direct_path) << c.node;
    EXPECT_EQ(values(copath(NodeIndex{c.node}, 8)), c.copath) << c.node;
  }
  EXPECT_TRUE(direct_path(NodeIndex{0}, 1).empty()) << "a one-leaf tree";
}

TEST(TreeMath, CommonAncestor) {
  const struct {
    std::uint32_t x, y, ancestor;
  } cases[] = {
      {0, 2, 1}, {0, 6, 3},   {0, 14, 7},  {4, 4, 4}, {1, 2, 1},
      {3, 5, 3}, {8, 14, 11}, {9, 13, 11}, {6, 8, 7}, {14, 0, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common_ancestor(NodeIndex{c.x}, NodeIndex{c.y}).value, c.ancestor)
        << c.x << " and " << c.y;
}

TEST(TreeMath, RefusesRelationsThatDoNotExist) {
  EXPECT_THROW(left(NodeIndex{4}), std::invalid_argument) << "a leaf's child";
  EXPECT_THROW(right(NodeIndex{4}), std::invalid_argument) << "a leaf's child";
  EXPECT_THROW(parent(NodeIndex{7}, 8), std::invalid_argument) << "the root's parent";
  EXPECT_THROW(sibling(NodeIndex{7}, 8), std::invalid_argument) << "the root's sibling";
  EXPECT_THROW(parent(NodeIndex{15}, 8), std::invalid_argument) << "a node outside the tree";
  EXPECT_THROW(direct_path(NodeIndex{16}, 8), std::invalid_argument) << "a node outside the tree";
  EXPECT_THROW(root(0), std::invalid_argument) << "a tree without leaves";
}

}  // namespace
}  // namespace mls::tree_math
