#include "mls/secret_tree.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "mls/errors.h"

namespace mls {
namespace {

namespace tm = tree_math;

constexpr std::uint32_t last_generation = std::numeric_limits<std::uint32_t>::max();

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The nodes from the root down to `leaf`'s node, both included.
std::vector<NodeIndex> path_from_root(LeafIndex leaf, std::uint32_t leaves) {
  const NodeIndex target = tm::node_of(leaf);
  std::vector<NodeIndex> path{tm::root(leaves)};
  while (path.back() != target) {
    const NodeIndex x = path.back();
    path.push_back(target.value < x.value ? tm::left(x) : tm::right(x));
  }
  return path;
}

Secret read_secret(Reader& r, std::size_t size) {
  Bytes b = r.opaque();
  if (b.size() != size) {
    crypto::wipe(b.data(), b.size());
    throw DecodeError("mls: secret tree state holds a secret of the wrong size");
  }
  Secret s(b);
  crypto::wipe(b.data(), b.size());
  return s;
}

}  // namespace

SecretTree::SecretTree(const CipherSuite& suite, const Secret& encryption_secret,
                       std::uint32_t leaves)
    : SecretTree(suite, leaves) {
  if (!power_of_two(leaves))
    throw std::invalid_argument("mls: a secret tree's leaf count must be a power of two");
  if (encryption_secret.size() != suite.hash_size())
    throw std::invalid_argument("mls: encryption_secret must be KDF.Nh bytes");
  nodes_.emplace(tm::root(leaves).value, encryption_secret);
}

SecretTree::LeafRatchets& SecretTree::leaf_ratchets(LeafIndex leaf) {
  if (leaf.value >= leaves_) throw std::invalid_argument("mls: leaf outside the secret tree");
  if (auto found = ratchets_.find(leaf.value); found != ratchets_.end()) return found->second;

  // Split every secret on the way down; each split deletes the parent's secret.
  const auto path = path_from_root(leaf, leaves_);
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto it = nodes_.find(path[i].value);
    if (it == nodes_.end()) continue;  // split already
    Secret left =
        suite_->expand_with_label(it->second.view(), "tree", text("left"), suite_->hash_size());
    Secret right =
        suite_->expand_with_label(it->second.view(), "tree", text("right"), suite_->hash_size());
    nodes_.erase(it);
    nodes_.insert_or_assign(tm::left(path[i]).value, std::move(left));
    nodes_.insert_or_assign(tm::right(path[i]).value, std::move(right));
  }
  auto it = nodes_.find(path.back().value);
  if (it == nodes_.end()) throw std::logic_error("mls: secret tree lost a leaf's secret");
  LeafRatchets fresh;
  fresh.handshake.secret =
      suite_->expand_with_label(it->second.view(), "handshake", {}, suite_->hash_size());
  fresh.application.secret =
      suite_->expand_with_label(it->second.view(), "application", {}, suite_->hash_size());
  nodes_.erase(it);
  return ratchets_.emplace(leaf.value, std::move(fresh)).first->second;
}

SecretTree::Ratchet& SecretTree::ratchet(LeafIndex leaf, RatchetType type) {
  auto& both = leaf_ratchets(leaf);
  return type == RatchetType::handshake ? both.handshake : both.application;
}

KeyAndNonce SecretTree::step(Ratchet& r) const {
  // The last generation would need a ratchet secret past the end of the uint32 range.
  if (r.next_generation == last_generation) throw std::runtime_error("mls: ratchet exhausted");
  const std::uint32_t j = r.next_generation;
  KeyAndNonce out{suite_->derive_tree_secret(r.secret.view(), "key", j, suite_->key_size()),
                  suite_->derive_tree_secret(r.secret.view(), "nonce", j, suite_->nonce_size())};
  r.secret = suite_->derive_tree_secret(r.secret.view(), "secret", j, suite_->hash_size());
  r.next_generation = j + 1;
  return out;
}

SecretTree::Generation SecretTree::next(LeafIndex leaf, RatchetType type) {
  Ratchet& r = ratchet(leaf, type);
  Generation out;
  out.generation = r.next_generation;
  out.keys = step(r);
  return out;
}

KeyAndNonce SecretTree::get(LeafIndex leaf, RatchetType type, std::uint32_t generation) {
  Ratchet& r = ratchet(leaf, type);
  if (generation < r.next_generation) {
    const auto it = r.kept.find(generation);
    if (it == r.kept.end()) throw ProtocolError("mls: generation already used or deleted");
    return it->second;
  }
  if (generation - r.next_generation > config_.maximum_forward_distance)
    throw ProtocolError("mls: generation too far ahead");
  while (r.next_generation <= generation) {
    const std::uint32_t j = r.next_generation;
    r.kept.insert_or_assign(j, step(r));
  }
  // The requested generation is the newest, so dropping the oldest never drops it.
  while (r.kept.size() > max_kept_keys) r.kept.erase(r.kept.begin());
  if (generation > config_.out_of_order_tolerance)
    r.kept.erase(r.kept.begin(), r.kept.lower_bound(generation - config_.out_of_order_tolerance));
  return r.kept.at(generation);
}

void SecretTree::erase(LeafIndex leaf, RatchetType type, std::uint32_t generation) {
  ratchet(leaf, type).kept.erase(generation);
}

void SecretTree::spend_handshake_ratchets() {
  for (std::uint32_t leaf = 0; leaf < leaves_; ++leaf) {
    Ratchet& r = leaf_ratchets(LeafIndex{leaf}).handshake;
    r.kept.clear();
    // A zero secret at the last generation: nothing below it is kept, and it can't be stepped.
    r.secret = Secret(suite_->hash_size());
    r.next_generation = last_generation;
  }
}

// State layout (all integers big-endian, secrets as opaque<V>):
//   uint16 cipher_suite; uint32 leaves;
//   uint32 count; count x { uint32 node; opaque secret; }
//   uint32 count; count x { uint32 leaf; Ratchet handshake; Ratchet application; }
//   Ratchet: uint32 next_generation; opaque secret;
//            uint32 count; count x { uint32 generation; opaque key; opaque nonce; }
// Counts rather than length-prefixed vectors, so that no scratch buffer holds secrets.
Secret SecretTree::encode() const {
  Writer w;
  w.u16(suite_->id());
  w.u32(leaves_);
  w.u32(static_cast<std::uint32_t>(nodes_.size()));
  for (const auto& [node, secret] : nodes_) {
    w.u32(node);
    w.opaque(secret.view());
  }
  const auto write_ratchet = [&w](const Ratchet& r) {
    w.u32(r.next_generation);
    w.opaque(r.secret.view());
    w.u32(static_cast<std::uint32_t>(r.kept.size()));
    for (const auto& [generation, keys] : r.kept) {
      w.u32(generation);
      w.opaque(keys.key.view());
      w.opaque(keys.nonce.view());
    }
  };
  w.u32(static_cast<std::uint32_t>(ratchets_.size()));
  for (const auto& [leaf, both] : ratchets_) {
    w.u32(leaf);
    write_ratchet(both.handshake);
    write_ratchet(both.application);
  }
  Bytes bytes = w.take();
  Secret out(bytes);
  crypto::wipe(bytes.data(), bytes.size());
  return out;
}

SecretTree SecretTree::decode(const CipherSuite& suite, std::span<const std::uint8_t> state) {
  Reader r(state);
  if (r.u16() != suite.id()) throw DecodeError("mls: secret tree state of another cipher suite");
  const std::uint32_t leaves = r.u32();
  if (!power_of_two(leaves)) throw DecodeError("mls: secret tree state with a bad leaf count");
  SecretTree tree(suite, leaves);
  const std::uint32_t width = tm::node_width(leaves);

  const auto count = [&r](std::size_t limit) {
    const std::uint32_t n = r.u32();
    if (n > limit) throw DecodeError("mls: secret tree state with too many entries");
    return n;
  };
  // Keys in ascending order and within range, so that duplicates can't hide.
  const auto ascending = [](std::uint64_t previous, bool first, std::uint64_t key,
                            std::uint64_t end) {
    if ((!first && key <= previous) || key >= end)
      throw DecodeError("mls: secret tree state out of order or range");
  };

  for (std::uint32_t i = 0, n = count(width); i < n; ++i) {
    const std::uint32_t node = r.u32();
    ascending(tree.nodes_.empty() ? 0 : tree.nodes_.rbegin()->first, i == 0, node, width);
    tree.nodes_.emplace(node, read_secret(r, suite.hash_size()));
  }
  const auto read_ratchet = [&](Ratchet& out) {
    out.next_generation = r.u32();
    out.secret = read_secret(r, suite.hash_size());
    for (std::uint32_t i = 0, n = count(max_kept_keys); i < n; ++i) {
      const std::uint32_t generation = r.u32();
      ascending(out.kept.empty() ? 0 : out.kept.rbegin()->first, i == 0, generation,
                out.next_generation);
      KeyAndNonce keys;
      keys.key = read_secret(r, suite.key_size());
      keys.nonce = read_secret(r, suite.nonce_size());
      out.kept.emplace(generation, std::move(keys));
    }
  };
  for (std::uint32_t i = 0, n = count(leaves); i < n; ++i) {
    const std::uint32_t leaf = r.u32();
    ascending(tree.ratchets_.empty() ? 0 : tree.ratchets_.rbegin()->first, i == 0, leaf, leaves);
    LeafRatchets both;
    read_ratchet(both.handshake);
    read_ratchet(both.application);
    tree.ratchets_.emplace(leaf, std::move(both));
  }
  r.finish();

  // Every leaf's secrets must come from exactly one place: its own ratchets or one stored
  // node secret above it. A node at level k covers 2^k leaves; together they must tile the
  // leaves without gaps or overlaps.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;  // first leaf, leaf count
  for (const auto& [node, secret] : tree.nodes_) {
    const std::uint64_t span = std::uint64_t{1} << tm::level(NodeIndex{node});
    covered.emplace_back((node + 1 - span) / 2, span);
  }
  for (const auto& [leaf, both] : tree.ratchets_) covered.emplace_back(leaf, 1);
  std::sort(covered.begin(), covered.end());
  std::uint64_t next_leaf = 0;
  for (const auto& [first, n] : covered) {
    if (first != next_leaf)
      throw DecodeError("mls: secret tree state doesn't cover every leaf once");
    next_leaf += n;
  }
  if (next_leaf != leaves)
    throw DecodeError("mls: secret tree state doesn't cover every leaf once");
  return tree;
}

}  // namespace mls
