// The secret tree of RFC 9420 section 9: from one epoch's encryption_secret, a handshake and
// an application hash ratchet for every leaf, whose generations give the AEAD key and nonce of
// each message a member sends.
//
//   encryption_secret = tree_node_[root]_secret
//        |  ExpandWithLabel(., "tree", "left" / "right", KDF.Nh)
//        v
//   tree_node_[leaf]_secret --"handshake"--> handshake ratchet   generation 0, 1, 2, ...
//                           --"application"--> application ratchet
//   ratchet_secret_[j] --DeriveTreeSecret(., "key" / "nonce", j)--> key and nonce of generation j
//                      --DeriveTreeSecret(., "secret", j)--> ratchet_secret_[j + 1]
//
// What it promises (section 9.2): a tree node's secret is deleted once its children's secrets
// are derived, a leaf's once its two ratchets are; a ratchet secret once the next one and its
// generation's key and nonce are. A receiver may take generations out of order: going forward
// keeps the keys of the generations skipped over, at most `max_kept_keys` per ratchet (the
// oldest go first), and a generation more than the maximum forward distance past the next one
// expected is refused. A `SenderRatchetConfig` narrows both: how far ahead a message may be, and
// how many generations behind the newest one received a late message may still be (the keys of
// older skipped generations are deleted). A generation that was used or deleted is refused, so
// a message can't be decrypted twice. Those refusals of a received generation throw
// ProtocolError (errors.h); a ratchet used up throws std::runtime_error; a leaf outside the
// tree throws
// std::invalid_argument.
//
// The whole state can be stored with `encode` and restored with `decode` (a format of this
// library, not of RFC 9420; it holds secrets).
//
// A SecretTree is a mutable value: use it from one thread at a time.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <span>

#include "mls/codec.h"
#include "mls/suite.h"
#include "mls/tree_math.h"

namespace mls {

enum class RatchetType : std::uint8_t { handshake = 0, application = 1 };

// How a receiver's ratchets treat messages out of order. The defaults are the library's own
// bounds; a group's members may agree on narrower ones. Not part of the stored state.
struct SenderRatchetConfig {
  // How many generations behind the newest one received from a sender a message may be.
  // Unbounded by default: then only the kept-keys bound applies.
  std::uint32_t out_of_order_tolerance = std::numeric_limits<std::uint32_t>::max();
  // How far past the next expected generation a received message may be.
  std::uint32_t maximum_forward_distance = 1000;
};

struct KeyAndNonce {
  Secret key;    // AEAD.Nk bytes
  Secret nonce;  // AEAD.Nn bytes
};

class SecretTree {
 public:
  // How far past the next expected generation a received message may be, unless configured.
  static constexpr std::uint32_t max_generations_ahead =
      SenderRatchetConfig{}.maximum_forward_distance;
  // How many keys of generations skipped over (and not yet used) a ratchet keeps.
  static constexpr std::size_t max_kept_keys = 1000;

  // A tree of `leaves` leaves rooted at `encryption_secret` (KDF.Nh bytes). `leaves` must be a
  // power of two, as a ratchet tree's leaf count is; anything else is std::invalid_argument.
  SecretTree(const CipherSuite& suite, const Secret& encryption_secret, std::uint32_t leaves);

  std::uint32_t leaves() const noexcept { return leaves_; }
  // Applies to the receiving calls from now on.
  void configure(const SenderRatchetConfig& config) noexcept { config_ = config; }

  // Sending: the key and nonce of the ratchet's next generation, which is used up by this call.
  struct Generation {
    std::uint32_t generation = 0;
    KeyAndNonce keys;
  };
  Generation next(LeafIndex leaf, RatchetType type);

  // Receiving: the key and nonce of `generation`. They stay available until `erase`, so that a
  // message that fails to decrypt doesn't use up the generation of the real one.
  KeyAndNonce get(LeafIndex leaf, RatchetType type, std::uint32_t generation);
  // Deletes the key and nonce of a generation that was used (nothing if they are gone already).
  void erase(LeafIndex leaf, RatchetType type, std::uint32_t generation);

  // Derives every leaf's ratchets and deletes the handshake ones: from then on every
  // handshake generation is refused as used, and only application messages can be read.
  void spend_handshake_ratchets();

  Secret encode() const;
  // Throws DecodeError for malformed state or state that doesn't fit `suite`.
  static SecretTree decode(const CipherSuite& suite, std::span<const std::uint8_t> state);

 private:
  struct Ratchet {
    std::uint32_t next_generation = 0;  // the generation `secret` is for
    Secret secret;
    std::map<std::uint32_t, KeyAndNonce> kept;
  };
  struct LeafRatchets {
    Ratchet handshake;
    Ratchet application;
  };

  SecretTree(const CipherSuite& suite, std::uint32_t leaves) : suite_(&suite), leaves_(leaves) {}
  LeafRatchets& leaf_ratchets(LeafIndex leaf);
  Ratchet& ratchet(LeafIndex leaf, RatchetType type);
  // Derives the keys of r's next generation and moves r one generation on.
  KeyAndNonce step(Ratchet& r) const;

  const CipherSuite* suite_;
  std::uint32_t leaves_;
  SenderRatchetConfig config_;
  std::map<std::uint32_t, Secret> nodes_;           // tree node secrets not yet split, by node
  std::map<std::uint32_t, LeafRatchets> ratchets_;  // by leaf
};

}  // namespace mls
