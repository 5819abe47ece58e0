// treekem.json: each member's private state set up from its leaf key and path secrets and checked
// against the tree; then each UpdatePath merged (parent hashes checked) and decrypted by every
// other member, who must find the given path secret and commit secret, with the merged tree's
// hash as given; and finally a fresh UpdatePath made from the same sender that every other
// member must decrypt to the sender's commit secret.
#include <map>
#include <string>

#include "mls/group_context.h"
#include "mls/treekem.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

Bytes bytes(const Secret& secret) { return Bytes(secret.view().begin(), secret.view().end()); }

// The provisional GroupContext: the case's fields and the tree hash after the path.
Bytes group_context(const nlohmann::json& c, const CipherSuite& suite, const RatchetTree& tree) {
  GroupContext context;
  context.cipher_suite = suite.id();
  context.group_id = hex(c.at("group_id"));
  context.epoch = c.at("epoch").get<std::uint64_t>();
  context.tree_hash = tree.tree_hash(suite);
  context.confirmed_transcript_hash = hex(c.at("confirmed_transcript_hash"));
  return encode_group_context(context);
}

Outcome check(const CipherSuite& suite, const nlohmann::json& c) {
  const Bytes group_id = hex(c.at("group_id"));
  const RatchetTree tree = decode_ratchet_tree(hex(c.at("ratchet_tree")));

  std::map<std::uint32_t, TreeKemPrivate> members;
  std::map<std::uint32_t, Secret> signature_keys;
  for (const auto& l : c.at("leaves_private")) {
    const LeafIndex leaf{l.at("index").get<std::uint32_t>()};
    TreeKemPrivate state(suite, leaf, Secret(hex(l.at("encryption_priv"))));
    for (const auto& p : l.at("path_secrets"))
      state.set_path_secret(suite, tree, NodeIndex{p.at("node").get<std::uint32_t>()},
                            Secret(hex(p.at("path_secret"))));
    if (!state.consistent_with(tree))
      return fail("private state of leaf " + std::to_string(leaf.value) + " differs from the tree");
    // The encoding keeps the state whole.
    TreeKemPrivate copy = TreeKemPrivate::decode(state.encode().view());
    if (copy.encode() != state.encode() || copy.nodes() != state.nodes())
      return fail("private state of leaf " + std::to_string(leaf.value) + " doesn't round-trip");
    members.emplace(leaf.value, std::move(state));
    signature_keys.emplace(leaf.value, Secret(hex(l.at("signature_priv"))));
  }

  crypto::ChaChaRng random = crypto::ChaChaRng::from_os();
  for (const auto& u : c.at("update_paths")) {
    const LeafIndex sender{u.at("sender").get<std::uint32_t>()};
    const std::string at = "path from " + std::to_string(sender.value) + ": ";
    const Bytes encoded = hex(u.at("update_path"));
    const UpdatePath path =
        decode_all<UpdatePath>(encoded, [](Reader& r) { return read_update_path(r); });
    Writer again;
    write_update_path(again, path);
    MLS_EXPECT_EQ(again.bytes(), encoded, at + "re-encoded update_path");

    RatchetTree merged = tree;
    merge_update_path(suite, merged, sender, path, group_id);
    merged.verify_parent_hashes(suite);
    MLS_EXPECT_EQ(merged.tree_hash(suite), hex(u.at("tree_hash_after")), at + "tree_hash_after");
    const Bytes context = group_context(c, suite, merged);

    const auto& want_secrets = u.at("path_secrets");
    for (std::uint32_t j = 0; j < tree.leaf_count(); ++j) {
      if (j == sender.value || !tree.leaf_node(LeafIndex{j})) continue;
      const auto member = members.find(j);
      if (member == members.end())
        return fail(at + "no private state for leaf " + std::to_string(j));
      TreeKemPrivate state = member->second;
      const auto got = decrypt_update_path(suite, merged, sender, path, state, context, {});
      MLS_EXPECT_EQ(bytes(got.path_secret), hex(want_secrets.at(j)),
                    at + "path secret of leaf " + std::to_string(j));
      MLS_EXPECT_EQ(bytes(got.commit_secret), hex(u.at("commit_secret")),
                    at + "commit secret of leaf " + std::to_string(j));
      if (!state.consistent_with(merged))
        return fail(at + "private state of leaf " + std::to_string(j) + " after the path");
    }

    // A path of our own from the same sender.
    const auto signer = signature_keys.find(sender.value);
    if (signer == signature_keys.end()) return fail(at + "no signature key for the sender");
    RatchetTree mine = tree;
    const PendingPath pending = prepare_update_path(suite, mine, sender, *tree.leaf_node(sender),
                                                    signer->second, group_id, random);
    const Bytes my_context = group_context(c, suite, mine);
    const UpdatePath my_path = encrypt_update_path(suite, mine, pending, my_context, {}, random);
    if (!pending.keys.consistent_with(mine)) return fail(at + "sender's new private state");
    for (std::uint32_t j = 0; j < tree.leaf_count(); ++j) {
      if (j == sender.value || !tree.leaf_node(LeafIndex{j})) continue;
      RatchetTree theirs = tree;
      merge_update_path(suite, theirs, sender, my_path, group_id);
      MLS_EXPECT_EQ(theirs, mine, at + "tree merged by leaf " + std::to_string(j));
      TreeKemPrivate state = members.at(j);
      const auto got = decrypt_update_path(suite, theirs, sender, my_path, state, my_context, {});
      MLS_EXPECT_EQ(got.commit_secret, pending.commit_secret,
                    at + "own path's commit secret at leaf " + std::to_string(j));
    }
  }
  return pass();
}

const RegisterPerSuite reg("treekem.json", check);

}  // namespace
