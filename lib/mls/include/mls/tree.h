// The public ratchet tree of RFC 9420 sections 4 and 7: leaf and parent nodes, their encodings,
// resolutions and filtered direct paths, the tree changes that Add, Update and Remove proposals
// make (section 12.1), tree hashes (7.8), parent hashes (7.9) and the checks a member makes
// before trusting a tree it was given (7.3, 7.9.2, 12.4.3.1).
//
// The tree is held as an array of optional nodes whose leaf count is always a power of two
// (leaf i at node 2i, parents at odd indexes), as tree_math.h lays it out:
//
//               3
//         ______|______
//        1             5
//      __|__         __|__
//     0     2       4     6      <- leaves 0..3
//
// What the tree promises: node kinds match their positions, unmerged-leaf lists stay sorted,
// an added leaf takes the leftmost blank leaf (the tree doubles when there is none), and a
// removal truncates trailing blank halves. Decoding is strict (DecodeError); the protocol checks
// throw ProtocolError with a short reason. Private keys live elsewhere (treekem.h).
//
// Plain values; a RatchetTree is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "mls/codec.h"
#include "mls/credential.h"
#include "mls/extensions.h"
#include "mls/suite.h"
#include "mls/tree_math.h"

namespace mls {

// HPKEPublicKey and SignaturePublicKey: both opaque<V>, kept apart so one can't stand for the
// other.
struct HpkePublicKey {
  Bytes data;
  bool operator==(const HpkePublicKey&) const = default;
};

struct SignaturePublicKey {
  Bytes data;
  bool operator==(const SignaturePublicKey&) const = default;
};

void write_hpke_public_key(Writer& w, const HpkePublicKey& key);
HpkePublicKey read_hpke_public_key(Reader& r);
void write_signature_public_key(Writer& w, const SignaturePublicKey& key);
SignaturePublicKey read_signature_public_key(Reader& r);

struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;  // non-default extension types
  std::vector<std::uint16_t> proposals;   // non-default proposal types
  std::vector<std::uint16_t> credentials;

  bool operator==(const Capabilities&) const = default;
};

void write_capabilities(Writer& w, const Capabilities& capabilities);
Capabilities read_capabilities(Reader& r);

// Seconds since the Unix epoch.
struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

enum class LeafNodeSource : std::uint8_t { key_package = 1, update = 2, commit = 3 };

struct LeafNode {
  HpkePublicKey encryption_key;
  SignaturePublicKey signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::key_package;
  Lifetime lifetime;  // only encoded for source key_package
  Bytes parent_hash;  // only encoded for source commit
  std::vector<Extension> extensions;
  Bytes signature;

  // LeafNodeTBS: the fields above the signature, then group_id and leaf_index for the update
  // and commit sources (ignored for key_package).
  Bytes to_be_signed(std::span<const std::uint8_t> group_id, LeafIndex leaf) const;
  // SignWithLabel(., "LeafNodeTBS", LeafNodeTBS) into `signature`.
  void sign(const CipherSuite& suite, const Secret& signature_private_key,
            std::span<const std::uint8_t> group_id, LeafIndex leaf);
  bool verify(const CipherSuite& suite, std::span<const std::uint8_t> group_id,
              LeafIndex leaf) const;

  // Compares what the encoding carries: the lifetime only for key_package, the parent hash
  // only for commit.
  bool operator==(const LeafNode& other) const;
};

void write_leaf_node(Writer& w, const LeafNode& leaf);
LeafNode read_leaf_node(Reader& r);

struct ParentNode {
  HpkePublicKey encryption_key;
  Bytes parent_hash;
  std::vector<LeafIndex> unmerged_leaves;  // sorted increasing

  bool operator==(const ParentNode&) const = default;
};

void write_parent_node(Writer& w, const ParentNode& parent);
ParentNode read_parent_node(Reader& r);

// Node: a leaf node or a parent node (NodeType leaf(1) / parent(2)).
struct Node {
  std::variant<LeafNode, ParentNode> value;

  bool is_leaf() const { return std::holds_alternative<LeafNode>(value); }
  const LeafNode& leaf() const { return std::get<LeafNode>(value); }
  const ParentNode& parent() const { return std::get<ParentNode>(value); }
  const HpkePublicKey& encryption_key() const;

  bool operator==(const Node&) const = default;
};

void write_node(Writer& w, const Node& node);
Node read_node(Reader& r);

class RatchetTree;

// What validate_leaf_node checks a leaf node against beyond its own contents (section 7.3).
struct LeafNodeRules {
  // The context of the signature for the update and commit sources.
  std::span<const std::uint8_t> group_id;
  // The leaf the node occupies or replaces; none for a key package not yet placed. Other leaves
  // are compared with it for key uniqueness and credential support.
  std::optional<LeafIndex> leaf;
  // The source the node must have where it appears (key package, Update, UpdatePath).
  std::optional<LeafNodeSource> source;
  // When given, a key_package node's lifetime must cover this time (seconds since the epoch).
  std::optional<std::uint64_t> now;
  // The group's required_capabilities, when it has them.
  std::vector<std::uint16_t> required_extensions;
  std::vector<std::uint16_t> required_proposals;
  std::vector<std::uint16_t> required_credentials;
};

// Section 7.3 for `leaf` as a member of `tree`: signature, source, lifetime, capabilities
// covering its credential type and non-default extensions and the required capabilities, its
// credential type supported by every other member and every other member's credential type
// supported by it, and its encryption and signature keys used by no other leaf. The credential
// itself is for the application's Authentication Service. Throws ProtocolError.
void validate_leaf_node(const CipherSuite& suite, const RatchetTree& tree, const LeafNode& leaf,
                        const LeafNodeRules& rules);

class RatchetTree {
 public:
  // A tree without leaves; `add_leaf` gives it its first.
  RatchetTree() = default;
  // A one-member tree (a group's creator).
  explicit RatchetTree(LeafNode creator);

  // The leaf count: a power of two, or 0 for an empty tree.
  std::uint32_t leaf_count() const noexcept { return leaves_; }
  std::uint32_t node_count() const noexcept { return static_cast<std::uint32_t>(nodes_.size()); }
  NodeIndex root() const { return tree_math::root(leaves_); }

  // Throw std::invalid_argument for an index outside the tree.
  const std::optional<Node>& node(NodeIndex x) const;
  bool blank(NodeIndex x) const { return !node(x).has_value(); }
  // Nullptr for a blank node.
  const LeafNode* leaf_node(LeafIndex leaf) const;
  const ParentNode* parent_node(NodeIndex x) const;

  // The non-blank nodes covering x's subtree (section 4.1.1), with the leaves in `excluded`
  // left out both as leaves and as unmerged leaves.
  std::vector<NodeIndex> resolution(NodeIndex x, std::span<const LeafIndex> excluded = {}) const;
  // The direct path of the leaf without the nodes whose copath child has an empty resolution.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex leaf) const;
  // The leaf holding exactly this node, if any.
  std::optional<LeafIndex> find_leaf(const LeafNode& leaf) const;
  // The number of non-blank leaves.
  std::uint32_t member_count() const;

  // Add (section 12.1.1): the leftmost blank leaf, extending the tree when there is none; the
  // leaf becomes unmerged at every non-blank parent above it.
  LeafIndex add_leaf(LeafNode leaf);
  // Update (12.1.2): replaces the leaf and blanks its direct path.
  void update_leaf(LeafIndex leaf, LeafNode node);
  // Remove (12.1.3): blanks the leaf and its direct path, then drops trailing blank halves.
  void remove_leaf(LeafIndex leaf);
  // Blanks every node on the leaf's direct path.
  void blank_direct_path(LeafIndex leaf);
  // Raw setters for path updates (treekem.h); they check the index and node kind.
  void set_leaf_node(LeafIndex leaf, LeafNode node);
  void set_parent_node(NodeIndex x, ParentNode node);

  // Tree hashes (section 7.8): of every node, indexed by node, and of the root.
  std::vector<Bytes> tree_hashes(const CipherSuite& suite) const;
  Bytes tree_hash(const CipherSuite& suite) const;
  // Hash(ParentHashInput) of parent p with copath child `sibling`, with p's unmerged leaves
  // removed from the sibling's subtree (section 7.9). `hashes` are this tree's tree_hashes.
  Bytes parent_hash(const CipherSuite& suite, NodeIndex p, NodeIndex sibling,
                    const std::vector<Bytes>& hashes) const;

  // Section 7.9.2: every non-blank parent node has exactly one descendant whose parent hash
  // links it. Throws ProtocolError naming the first node that fails.
  void verify_parent_hashes(const CipherSuite& suite) const;
  // Everything a joiner checks of a tree it was given (section 12.4.3.1) apart from the tree
  // hash against the GroupInfo: parent hashes, each leaf node by validate_leaf_node (lifetimes
  // against `now` when given), unmerged-leaf lists (sorted, naming non-blank leaves below the
  // node, repeated at every non-blank node between) and every encryption key used once.
  // Throws ProtocolError.
  void verify(const CipherSuite& suite, std::span<const std::uint8_t> group_id,
              std::optional<std::uint64_t> now = std::nullopt) const;
  // The unmerged-leaf part of verify on its own: each list sorted, naming non-blank leaves of
  // this tree below the node, every one repeated at each non-blank node between. Throws
  // ProtocolError.
  void verify_unmerged_leaves() const;

  bool operator==(const RatchetTree&) const = default;

 private:
  friend void write_ratchet_tree(Writer& w, const RatchetTree& tree);
  friend RatchetTree read_ratchet_tree(Reader& r);

  void require(NodeIndex x) const;
  void truncate();

  std::uint32_t leaves_ = 0;
  std::vector<std::optional<Node>> nodes_;
};

// optional<Node> ratchet_tree<V> (section 12.4.3.3): written without trailing blank nodes; read
// back padded to a full tree. Reading refuses an empty list, a blank last node and a node whose
// kind doesn't match its position.
void write_ratchet_tree(Writer& w, const RatchetTree& tree);
RatchetTree read_ratchet_tree(Reader& r);
Bytes encode_ratchet_tree(const RatchetTree& tree);
RatchetTree decode_ratchet_tree(std::span<const std::uint8_t> data);

}  // namespace mls
