// TreeKEM (RFC 9420 sections 7.4-7.6 and 7.9): the UpdatePath a committer sends to give its
// filtered direct path fresh keys, and a member's private keys for the nodes above its leaf.
//
// Sending is two steps because the path secrets are encrypted under the provisional
// GroupContext, whose tree hash covers the path itself:
//   1. prepare_update_path: fresh leaf key, path secrets, node keys and parent hashes, merged
//      into the tree; the signed leaf node and the sender's new private keys come back.
//   2. encrypt_update_path: each path secret to the resolution of its copath child.
// Receiving is likewise merge_update_path (public checks, merge) then decrypt_update_path.
//
// `TreeKemPrivate` holds HPKE private keys with their public keys, for the member's own leaf
// and the parent nodes it knows; it can be encoded for storage. Its encoding is secret.
//
// Errors: DecodeError for malformed encodings, ProtocolError for a path that fails a check
// (wrong length, bad signature or parent hash, keys that don't match), std::invalid_argument
// for misuse. Plain values, one thread at a time; randomness only from the source passed in.
#pragma once

#include <map>
#include <span>
#include <vector>

#include "mls/codec.h"
#include "mls/suite.h"
#include "mls/tree.h"

namespace mls {

struct UpdatePathNode {
  HpkePublicKey encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;

  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;  // one per node of the sender's filtered direct path

  bool operator==(const UpdatePath&) const = default;
};

void write_hpke_ciphertext(Writer& w, const HpkeCiphertext& ct);
HpkeCiphertext read_hpke_ciphertext(Reader& r);
void write_update_path(Writer& w, const UpdatePath& path);
UpdatePath read_update_path(Reader& r);

class TreeKemPrivate {
 public:
  // A member at `leaf` whose leaf node's encryption key belongs to `leaf_private_key`.
  TreeKemPrivate(const CipherSuite& suite, LeafIndex leaf, Secret leaf_private_key);

  LeafIndex leaf() const noexcept { return leaf_; }
  // The private key for node x (the leaf's own node or a parent above it), or nullptr.
  const Secret* private_key(NodeIndex x) const;
  // The nodes this member holds keys for, leaf included, in increasing order.
  std::vector<NodeIndex> nodes() const;

  // A new key for the member's own leaf (after its Update was committed).
  void set_leaf_key(const CipherSuite& suite, Secret leaf_private_key);
  // The key pair derived from `path_secret` at parent node x above the leaf (DeriveSecret
  // "node", then DeriveKeyPair); its public key must be x's in `tree` (ProtocolError).
  void set_path_secret(const CipherSuite& suite, const RatchetTree& tree, NodeIndex x,
                       const Secret& path_secret);
  // As a joiner given a Welcome's path secret for x: x and each non-blank node above it, the
  // path secret advanced by DeriveSecret "path" from one to the next.
  void implant(const CipherSuite& suite, const RatchetTree& tree, NodeIndex x,
               const Secret& path_secret);
  // Whether every key held is the private key of the public key at its node in `tree`.
  bool consistent_with(const RatchetTree& tree) const;
  // Drops the keys of parent nodes that are blank in `tree` or now hold another public key (the
  // leaf's own key stays until set_leaf_key replaces it).
  void prune(const RatchetTree& tree);

  Secret encode() const;
  static TreeKemPrivate decode(std::span<const std::uint8_t> data);

 private:
  TreeKemPrivate() = default;

  LeafIndex leaf_;
  std::map<NodeIndex, KeyPair> keys_;  // by node, the leaf's own node included
};

// What the sender keeps between preparing and encrypting a path, and after.
struct PendingPath {
  LeafIndex sender;
  LeafNode leaf_node;                // signed, with source commit and its parent hash
  std::vector<NodeIndex> nodes;      // the filtered direct path
  std::vector<Secret> path_secrets;  // one per node
  Secret commit_secret;              // DeriveSecret(last path secret, "path")
  TreeKemPrivate keys;               // the sender's private keys after the path

  // The path secret of the lowest node above both the sender and `member` (for a new member's
  // GroupSecrets), or nullptr when that node isn't on the path.
  const Secret* path_secret_for(LeafIndex member) const;
};

// Section 7.5 for the sender: blanks the direct path, gives the leaf a fresh HPKE key pair and
// each node of the filtered direct path a key pair from its path secret, sets the parent hashes
// top down, and stores them with `leaf_template` (its encryption key, source and parent hash
// replaced) signed for (group_id, sender) into `tree`. Add the commit's new members to the tree
// first: they count for the filtered direct path. When that path is empty (nobody else to
// encrypt to) the commit secret comes from a fresh random path secret.
PendingPath prepare_update_path(const CipherSuite& suite, RatchetTree& tree, LeafIndex sender,
                                LeafNode leaf_template, const Secret& signature_private_key,
                                std::span<const std::uint8_t> group_id, RandomSource& random);

// EncryptWithLabel(key, "UpdatePathNode", group_context, path_secret) to each node of each
// copath child's resolution but the `new_members` leaves; `tree` is the one prepared above and
// `group_context` the encoded provisional GroupContext.
UpdatePath encrypt_update_path(const CipherSuite& suite, const RatchetTree& tree,
                               const PendingPath& pending,
                               std::span<const std::uint8_t> group_context,
                               std::span<const LeafIndex> new_members, RandomSource& random);

// Section 7.5 for a receiver, the public half: checks the path's length, that its leaf node has
// source commit, a valid signature for (group_id, sender) and a new encryption key, and that no
// key of the path is already in the tree; merges it; and checks the leaf's parent hash against
// the recomputed chain. On failure `tree` is unchanged. The leaf node's capabilities and
// credential are the caller's to check with validate_leaf_node.
void merge_update_path(const CipherSuite& suite, RatchetTree& tree, LeafIndex sender,
                       const UpdatePath& path, std::span<const std::uint8_t> group_id);

struct PathDecryption {
  NodeIndex node;      // the lowest node of the path above the receiver
  Secret path_secret;  // its path secret, as decrypted
  Secret commit_secret;
};

// Section 7.5 for a receiver, the private half, on the tree merge_update_path gave: decrypts
// the path secret of the lowest path node above `me` with a key `me` holds for the copath
// child's resolution (without `new_members`), derives up to the root, checks each derived
// public key against the path and stores the keys in `me` (dropping its keys for path nodes
// that are now blank). `me` is unchanged on failure.
PathDecryption decrypt_update_path(const CipherSuite& suite, const RatchetTree& tree,
                                   LeafIndex sender, const UpdatePath& path, TreeKemPrivate& me,
                                   std::span<const std::uint8_t> group_context,
                                   std::span<const LeafIndex> new_members);

}  // namespace mls
