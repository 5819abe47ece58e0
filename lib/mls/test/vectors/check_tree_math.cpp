// tree-math.json: node_width, root, left, right, parent and sibling of RFC 9420 appendix C for
// every node of each tree, null where the relation doesn't exist.
#include <functional>
#include <optional>
#include <string>

#include "mls/tree_math.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;
namespace tm = mls::tree_math;

using Relation = std::function<std::optional<NodeIndex>(NodeIndex, std::uint32_t)>;

Outcome check(const nlohmann::json& c) {
  const auto leaves = c.at("n_leaves").get<std::uint32_t>();
  const auto width = tm::node_width(leaves);
  MLS_EXPECT_EQ(width, c.at("n_nodes").get<std::uint32_t>(), "n_nodes");
  const auto root = tm::root(leaves);
  MLS_EXPECT_EQ(root.value, c.at("root").get<std::uint32_t>(), "root");

  const std::pair<const char*, Relation> relations[] = {
      {"left",
       [](NodeIndex x, std::uint32_t) -> std::optional<NodeIndex> {
         if (tm::is_leaf(x)) return std::nullopt;
         return tm::left(x);
       }},
      {"right",
       [](NodeIndex x, std::uint32_t) -> std::optional<NodeIndex> {
         if (tm::is_leaf(x)) return std::nullopt;
         return tm::right(x);
       }},
      {"parent",
       [root](NodeIndex x, std::uint32_t n) -> std::optional<NodeIndex> {
         if (x == root) return std::nullopt;
         return tm::parent(x, n);
       }},
      {"sibling",
       [root](NodeIndex x, std::uint32_t n) -> std::optional<NodeIndex> {
         if (x == root) return std::nullopt;
         return tm::sibling(x, n);
       }},
  };
  for (const auto& [name, relation] : relations) {
    const auto& want = c.at(name);
    if (want.size() != width) return fail(std::string(name) + " has the wrong number of nodes");
    for (std::uint32_t i = 0; i < width; ++i) {
      const auto got = relation(NodeIndex{i}, leaves);
      const auto expected = want[i].is_null()
                                ? std::nullopt
                                : std::optional<NodeIndex>(NodeIndex{want[i].get<std::uint32_t>()});
      if (got != expected)
        return fail(std::string(name) + " of node " + std::to_string(i) + " differs");
    }
  }
  return pass();
}

const Register reg("tree-math.json", check);

}  // namespace
