// tree-operations.json: an Add, Update or Remove proposal applied to a ratchet tree gives the
// expected tree and tree hash. The proposals are decoded here with just what these three need
// (Proposal with an Add's KeyPackage, an Update's LeafNode or a Remove's leaf index).
#include <string>
#include <variant>

#include "mls/tree.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

struct Add {
  LeafNode leaf;
};
struct Update {
  LeafNode leaf;
};
struct Remove {
  LeafIndex removed;
};
using Proposal = std::variant<Add, Update, Remove>;

// KeyPackage (RFC 9420 section 10), of which only the leaf node is kept.
LeafNode read_key_package_leaf(Reader& r) {
  r.u16();  // version
  r.u16();  // cipher_suite
  read_hpke_public_key(r);
  LeafNode leaf = read_leaf_node(r);
  read_extensions(r);
  r.opaque();  // signature
  return leaf;
}

Proposal decode_proposal(std::span<const std::uint8_t> data) {
  return decode_all<Proposal>(data, [](Reader& r) -> Proposal {
    switch (r.u16()) {
      case 1:
        return Add{read_key_package_leaf(r)};
      case 2:
        return Update{read_leaf_node(r)};
      case 3:
        return Remove{LeafIndex{r.u32()}};
      default:
        throw DecodeError("proposal type not in tree-operations");
    }
  });
}

Outcome check(const CipherSuite& suite, const nlohmann::json& c) {
  RatchetTree tree = decode_ratchet_tree(hex(c.at("tree_before")));
  MLS_EXPECT_EQ(tree.tree_hash(suite), hex(c.at("tree_hash_before")), "tree_hash_before");

  const LeafIndex sender{c.at("proposal_sender").get<std::uint32_t>()};
  const Proposal proposal = decode_proposal(hex(c.at("proposal")));
  if (const auto* add = std::get_if<Add>(&proposal)) {
    tree.add_leaf(add->leaf);
  } else if (const auto* update = std::get_if<Update>(&proposal)) {
    tree.update_leaf(sender, update->leaf);
  } else {
    tree.remove_leaf(std::get<Remove>(proposal).removed);
  }

  MLS_EXPECT_EQ(encode_ratchet_tree(tree), hex(c.at("tree_after")), "tree_after");
  MLS_EXPECT_EQ(tree.tree_hash(suite), hex(c.at("tree_hash_after")), "tree_hash_after");
  return pass();
}

const RegisterPerSuite reg("tree-operations.json", check);

}  // namespace
