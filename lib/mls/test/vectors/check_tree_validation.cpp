// tree-validation.json: for each ratchet tree, the resolution and tree hash of every node, then
// the checks a joiner makes of a tree it is given (parent hashes, leaf signatures against the
// group id, and the rest of RatchetTree::verify).
#include <string>

#include "mls/tree.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

Outcome check(const CipherSuite& suite, const nlohmann::json& c) {
  const Bytes encoded = hex(c.at("tree"));
  const RatchetTree tree = decode_ratchet_tree(encoded);
  MLS_EXPECT_EQ(encode_ratchet_tree(tree), encoded, "re-encoded tree");

  const auto& resolutions = c.at("resolutions");
  const auto& hashes = c.at("tree_hashes");
  if (resolutions.size() != tree.node_count() || hashes.size() != tree.node_count())
    return fail("node count differs");
  const auto got_hashes = tree.tree_hashes(suite);
  for (std::uint32_t i = 0; i < tree.node_count(); ++i) {
    std::vector<std::uint32_t> got;
    for (auto x : tree.resolution(NodeIndex{i})) got.push_back(x.value);
    MLS_EXPECT_EQ(got, resolutions[i].get<std::vector<std::uint32_t>>(),
                  "resolution of node " + std::to_string(i));
    MLS_EXPECT_EQ(got_hashes[i], hex(hashes[i]), "tree hash of node " + std::to_string(i));
  }

  tree.verify_parent_hashes(suite);
  tree.verify(suite, hex(c.at("group_id")));
  return pass();
}

const RegisterPerSuite reg("tree-validation.json", check);

}  // namespace
