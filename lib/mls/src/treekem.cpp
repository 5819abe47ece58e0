// TreeKEM: UpdatePath creation and processing (RFC 9420 sections 7.4-7.6, 7.9) and the private
// keys a member holds along its direct path.
#include "mls/treekem.h"

#include <set>
#include <string>

#include "crypto/hpke.h"
#include "crypto/x25519.h"
#include "crypto/xwing.h"
#include "mls/errors.h"

namespace mls {
namespace {

using tree_math::node_of;

[[noreturn]] void refuse(const std::string& why) { throw ProtocolError("mls: " + why); }

// The public key of an HPKE private key in its serialized form.
Bytes hpke_public_key(const CipherSuite& suite, const Secret& private_key) {
  switch (suite.hpke_kem()) {
    case crypto::hpke::dhkem_x25519_kem_id: {
      if (private_key.size() != crypto::x25519::key_size)
        throw std::invalid_argument("mls: hpke private key of the wrong size");
      const auto key =
          crypto::x25519::public_key(std::span<const std::uint8_t, 32>(private_key.data(), 32));
      return Bytes(key.begin(), key.end());
    }
    case crypto::hpke::xwing_kem_id:
      return crypto::xwing::public_key_from_seed(private_key);
    default:
      throw std::invalid_argument("mls: unknown hpke kem");
  }
}

// node_secret = DeriveSecret(path_secret, "node"); the node's key pair from it.
KeyPair node_key_pair(const CipherSuite& suite, const Secret& path_secret) {
  const Secret node_secret = suite.derive_secret(path_secret.view(), "node");
  return suite.derive_hpke_key_pair(node_secret.view());
}

Secret next_path_secret(const CipherSuite& suite, const Secret& path_secret) {
  return suite.derive_secret(path_secret.view(), "path");
}

bool ancestor_or_self(NodeIndex ancestor, NodeIndex x) {
  return tree_math::common_ancestor(ancestor, x) == ancestor;
}

// The child of p that isn't above the sender's leaf.
NodeIndex copath_child(NodeIndex p, LeafIndex sender) {
  return node_of(sender) < p ? tree_math::right(p) : tree_math::left(p);
}

// Sets the parent hashes of the filtered direct path `fdp` (already holding their new keys)
// from the root down and returns the one the sender's leaf must carry.
Bytes chain_parent_hashes(const CipherSuite& suite, RatchetTree& tree, LeafIndex sender,
                          const std::vector<NodeIndex>& fdp) {
  // The sibling subtrees don't contain the path, so their hashes hold throughout.
  const auto hashes = tree.tree_hashes(suite);
  Bytes below;  // the parent hash of the node above, for the next one down
  for (std::size_t i = fdp.size(); i-- > 0;) {
    ParentNode node = *tree.parent_node(fdp[i]);
    node.parent_hash = below;
    tree.set_parent_node(fdp[i], node);
    below = tree.parent_hash(suite, fdp[i], copath_child(fdp[i], sender), hashes);
  }
  return below;
}

Secret take_secret(Bytes&& bytes) {
  Secret s(bytes);
  crypto::wipe(bytes.data(), bytes.size());
  return s;
}

// Writes straight into a Secret so no copy of the keys is left behind in freed buffers.
class SecretWriter {
 public:
  explicit SecretWriter(std::size_t size) : out_(size) {}
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.data()[pos_++] = (v >> shift) & 0xff;
  }
  void varint(std::size_t v) {
    if (v < 64) {
      out_.data()[pos_++] = static_cast<std::uint8_t>(v);
    } else if (v < 16384) {
      out_.data()[pos_++] = static_cast<std::uint8_t>(0x40 | (v >> 8));
      out_.data()[pos_++] = v & 0xff;
    } else {
      u32(static_cast<std::uint32_t>(0x80000000u | v));
    }
  }
  void opaque(std::span<const std::uint8_t> bytes) {
    varint(bytes.size());
    std::copy(bytes.begin(), bytes.end(), out_.data() + pos_);
    pos_ += bytes.size();
  }
  static std::size_t varint_size(std::size_t v) { return v < 64 ? 1 : v < 16384 ? 2 : 4; }
  static std::size_t opaque_size(std::size_t n) { return varint_size(n) + n; }
  Secret take() { return std::move(out_); }

 private:
  Secret out_;
  std::size_t pos_ = 0;
};

}  // namespace

void write_hpke_ciphertext(Writer& w, const HpkeCiphertext& ct) {
  w.opaque(ct.kem_output);
  w.opaque(ct.ciphertext);
}

HpkeCiphertext read_hpke_ciphertext(Reader& r) {
  HpkeCiphertext ct;
  ct.kem_output = r.opaque();
  ct.ciphertext = r.opaque();
  return ct;
}

void write_update_path(Writer& w, const UpdatePath& path) {
  write_leaf_node(w, path.leaf_node);
  w.vector([&](Writer& nodes) {
    for (const auto& node : path.nodes) {
      write_hpke_public_key(nodes, node.encryption_key);
      nodes.vector([&](Writer& cts) {
        for (const auto& ct : node.encrypted_path_secret) write_hpke_ciphertext(cts, ct);
      });
    }
  });
}

UpdatePath read_update_path(Reader& r) {
  UpdatePath path;
  path.leaf_node = read_leaf_node(r);
  r.each([&](Reader& nodes) {
    UpdatePathNode node;
    node.encryption_key = read_hpke_public_key(nodes);
    nodes.each(
        [&](Reader& cts) { node.encrypted_path_secret.push_back(read_hpke_ciphertext(cts)); });
    path.nodes.push_back(std::move(node));
  });
  return path;
}

// ---- TreeKemPrivate ---------------------------------------------------------------------

TreeKemPrivate::TreeKemPrivate(const CipherSuite& suite, LeafIndex leaf, Secret leaf_private_key)
    : leaf_(leaf) {
  set_leaf_key(suite, std::move(leaf_private_key));
}

const Secret* TreeKemPrivate::private_key(NodeIndex x) const {
  const auto it = keys_.find(x);
  return it == keys_.end() ? nullptr : &it->second.private_key;
}

std::vector<NodeIndex> TreeKemPrivate::nodes() const {
  std::vector<NodeIndex> out;
  for (const auto& [x, pair] : keys_) out.push_back(x);
  return out;
}

void TreeKemPrivate::set_leaf_key(const CipherSuite& suite, Secret leaf_private_key) {
  Bytes public_key = hpke_public_key(suite, leaf_private_key);
  keys_[node_of(leaf_)] = KeyPair{std::move(leaf_private_key), std::move(public_key)};
}

void TreeKemPrivate::set_path_secret(const CipherSuite& suite, const RatchetTree& tree, NodeIndex x,
                                     const Secret& path_secret) {
  if (tree_math::is_leaf(x) || !ancestor_or_self(x, node_of(leaf_)))
    throw std::invalid_argument("mls: path secret for a node not above the leaf");
  const ParentNode* node = tree.parent_node(x);
  if (!node) refuse("path secret for a blank node");
  KeyPair pair = node_key_pair(suite, path_secret);
  if (pair.public_key != node->encryption_key.data)
    refuse("path secret doesn't give the key of node " + std::to_string(x.value));
  keys_[x] = std::move(pair);
}

void TreeKemPrivate::implant(const CipherSuite& suite, const RatchetTree& tree, NodeIndex x,
                             const Secret& path_secret) {
  set_path_secret(suite, tree, x, path_secret);
  Secret secret = path_secret;
  for (auto p : tree_math::direct_path(x, tree.leaf_count())) {
    if (tree.blank(p)) continue;
    secret = next_path_secret(suite, secret);
    set_path_secret(suite, tree, p, secret);
  }
}

bool TreeKemPrivate::consistent_with(const RatchetTree& tree) const {
  for (const auto& [x, pair] : keys_) {
    if (x.value >= tree.node_count() || tree.blank(x)) return false;
    if (tree.node(x)->encryption_key().data != pair.public_key) return false;
  }
  return true;
}

void TreeKemPrivate::prune(const RatchetTree& tree) {
  std::erase_if(keys_, [&](const auto& entry) {
    const auto& [x, pair] = entry;
    if (tree_math::is_leaf(x)) return false;
    return x.value >= tree.node_count() || tree.blank(x) ||
           tree.node(x)->encryption_key().data != pair.public_key;
  });
}

// struct { uint32 leaf; NodeKey keys<V>; } with
// struct { uint32 node; opaque private_key<V>; opaque public_key<V>; } NodeKey.
Secret TreeKemPrivate::encode() const {
  std::size_t list = 0;
  for (const auto& [x, pair] : keys_)
    list += 4 + SecretWriter::opaque_size(pair.private_key.size()) +
            SecretWriter::opaque_size(pair.public_key.size());
  if (list > max_vector_length) throw std::length_error("mls: private keys too large");
  SecretWriter w(4 + SecretWriter::varint_size(list) + list);
  w.u32(leaf_.value);
  w.varint(list);
  for (const auto& [x, pair] : keys_) {
    w.u32(x.value);
    w.opaque(pair.private_key.view());
    w.opaque(pair.public_key);
  }
  return w.take();
}

TreeKemPrivate TreeKemPrivate::decode(std::span<const std::uint8_t> data) {
  return decode_all<TreeKemPrivate>(data, [](Reader& r) {
    TreeKemPrivate state;
    state.leaf_ = LeafIndex{r.u32()};
    if (state.leaf_.value > (1u << 30)) throw DecodeError("mls: leaf index out of range");
    const NodeIndex own = node_of(state.leaf_);
    r.each([&](Reader& entry) {
      const NodeIndex x{entry.u32()};
      Secret private_key = take_secret(entry.opaque());
      Bytes public_key = entry.opaque();
      if (!state.keys_.empty() && !(state.keys_.rbegin()->first < x))
        throw DecodeError("mls: private keys out of order");
      if (!ancestor_or_self(x, own)) throw DecodeError("mls: private key for a node off the path");
      state.keys_[x] = KeyPair{std::move(private_key), std::move(public_key)};
    });
    if (!state.keys_.count(own)) throw DecodeError("mls: private keys without the leaf's");
    return state;
  });
}

// ---- Sending --------------------------------------------------------------------------------

const Secret* PendingPath::path_secret_for(LeafIndex member) const {
  const auto ancestor = tree_math::common_ancestor(node_of(sender), node_of(member));
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i] == ancestor) return &path_secrets[i];
  return nullptr;
}

PendingPath prepare_update_path(const CipherSuite& suite, RatchetTree& tree, LeafIndex sender,
                                LeafNode leaf_template, const Secret& signature_private_key,
                                std::span<const std::uint8_t> group_id, RandomSource& random) {
  if (sender.value >= tree.leaf_count())
    throw std::invalid_argument("mls: sender outside the tree");
  RatchetTree next = tree;
  next.blank_direct_path(sender);
  const auto fdp = next.filtered_direct_path(sender);

  // path_secret[0] at random, each next one DeriveSecret(previous, "path").
  std::vector<Secret> path_secrets;
  Secret secret(suite.hash_size());
  random.fill(std::span<std::uint8_t>(secret.data(), secret.size()));
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    if (i > 0) secret = next_path_secret(suite, secret);
    path_secrets.push_back(secret);
  }
  Secret commit_secret = next_path_secret(suite, secret);

  for (std::size_t i = 0; i < fdp.size(); ++i) {
    ParentNode node;
    node.encryption_key.data = node_key_pair(suite, path_secrets[i]).public_key;
    next.set_parent_node(fdp[i], std::move(node));
  }
  const Bytes leaf_parent_hash = chain_parent_hashes(suite, next, sender, fdp);

  KeyPair leaf_keys = suite.hpke_key_pair(random);
  LeafNode leaf = std::move(leaf_template);
  leaf.encryption_key.data = leaf_keys.public_key;
  leaf.source = LeafNodeSource::commit;
  leaf.lifetime = {};
  leaf.parent_hash = leaf_parent_hash;
  leaf.sign(suite, signature_private_key, group_id, sender);
  next.set_leaf_node(sender, leaf);

  TreeKemPrivate keys(suite, sender, std::move(leaf_keys.private_key));
  for (std::size_t i = 0; i < fdp.size(); ++i)
    keys.set_path_secret(suite, next, fdp[i], path_secrets[i]);

  tree = std::move(next);
  return PendingPath{
      sender,         std::move(leaf), fdp, std::move(path_secrets), std::move(commit_secret),
      std::move(keys)};
}

UpdatePath encrypt_update_path(const CipherSuite& suite, const RatchetTree& tree,
                               const PendingPath& pending,
                               std::span<const std::uint8_t> group_context,
                               std::span<const LeafIndex> new_members, RandomSource& random) {
  UpdatePath path;
  path.leaf_node = pending.leaf_node;
  for (std::size_t i = 0; i < pending.nodes.size(); ++i) {
    const ParentNode* node = tree.parent_node(pending.nodes[i]);
    if (!node) throw std::invalid_argument("mls: tree doesn't hold the prepared path");
    UpdatePathNode out;
    out.encryption_key = node->encryption_key;
    for (auto x : tree.resolution(copath_child(pending.nodes[i], pending.sender), new_members))
      out.encrypted_path_secret.push_back(
          suite.encrypt_with_label(tree.node(x)->encryption_key().data, "UpdatePathNode",
                                   group_context, pending.path_secrets[i].view(), random));
    path.nodes.push_back(std::move(out));
  }
  return path;
}

// ---- Receiving ------------------------------------------------------------------------------

void merge_update_path(const CipherSuite& suite, RatchetTree& tree, LeafIndex sender,
                       const UpdatePath& path, std::span<const std::uint8_t> group_id) {
  if (sender.value >= tree.leaf_count())
    throw std::invalid_argument("mls: sender outside the tree");
  const LeafNode& leaf = path.leaf_node;
  if (leaf.source != LeafNodeSource::commit) refuse("update path leaf node has the wrong source");
  if (!leaf.verify(suite, group_id, sender))
    refuse("update path leaf node signature doesn't verify");
  if (const LeafNode* old = tree.leaf_node(sender);
      old && old->encryption_key == leaf.encryption_key)
    refuse("update path keeps the leaf's encryption key");

  std::set<Bytes> keys;
  for (std::uint32_t i = 0; i < tree.node_count(); ++i)
    if (const auto& n = tree.node(NodeIndex{i})) keys.insert(n->encryption_key().data);
  if (!keys.insert(leaf.encryption_key.data).second) refuse("update path key already in the tree");
  for (const auto& node : path.nodes)
    if (!keys.insert(node.encryption_key.data).second)
      refuse("update path key already in the tree");

  RatchetTree next = tree;
  next.blank_direct_path(sender);
  const auto fdp = next.filtered_direct_path(sender);
  if (path.nodes.size() != fdp.size()) refuse("update path has the wrong length");
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    ParentNode node;
    node.encryption_key = path.nodes[i].encryption_key;
    next.set_parent_node(fdp[i], std::move(node));
  }
  if (chain_parent_hashes(suite, next, sender, fdp) != leaf.parent_hash)
    refuse("update path leaf node has the wrong parent hash");
  next.set_leaf_node(sender, leaf);
  tree = std::move(next);
}

PathDecryption decrypt_update_path(const CipherSuite& suite, const RatchetTree& tree,
                                   LeafIndex sender, const UpdatePath& path, TreeKemPrivate& me,
                                   std::span<const std::uint8_t> group_context,
                                   std::span<const LeafIndex> new_members) {
  if (me.leaf() == sender) throw std::invalid_argument("mls: the sender decrypting its own path");
  const auto fdp = tree.filtered_direct_path(sender);
  if (path.nodes.size() != fdp.size()) refuse("update path has the wrong length");

  std::size_t first = fdp.size();
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    const auto resolution = tree.resolution(copath_child(fdp[i], sender), new_members);
    if (path.nodes[i].encrypted_path_secret.size() != resolution.size())
      refuse("update path node " + std::to_string(i) + " has the wrong number of ciphertexts");
    if (first == fdp.size() && ancestor_or_self(fdp[i], node_of(me.leaf()))) first = i;
  }
  if (first == fdp.size()) refuse("update path passes no node above the receiver");

  const auto resolution = tree.resolution(copath_child(fdp[first], sender), new_members);
  std::optional<Bytes> opened;
  for (std::size_t k = 0; k < resolution.size() && !opened; ++k) {
    const Secret* key = me.private_key(resolution[k]);
    if (!key) continue;
    opened = suite.decrypt_with_label(*key, "UpdatePathNode", group_context,
                                      path.nodes[first].encrypted_path_secret[k]);
    if (!opened) refuse("update path secret doesn't decrypt");
  }
  if (!opened) refuse("no private key for the update path");

  PathDecryption out{fdp[first], take_secret(std::move(*opened)), {}};
  TreeKemPrivate next = me;
  Secret secret = out.path_secret;
  for (std::size_t i = first; i < fdp.size(); ++i) {
    if (i > first) secret = next_path_secret(suite, secret);
    const ParentNode* node = tree.parent_node(fdp[i]);
    if (!node || node->encryption_key != path.nodes[i].encryption_key)
      throw std::invalid_argument("mls: tree doesn't hold the merged path");
    next.set_path_secret(suite, tree, fdp[i], secret);
  }
  next.prune(tree);
  out.commit_secret = next_path_secret(suite, secret);
  me = std::move(next);
  return out;
}

}  // namespace mls
