// MLS cipher suites (RFC 9420 section 5.1) and the labelled operations built on them
// (sections 5.1.2, 5.1.3, 5.2, 8 and 9): ExpandWithLabel, DeriveSecret, DeriveTreeSecret,
// SignWithLabel / VerifyWithLabel, EncryptWithLabel / DecryptWithLabel and RefHash.
//
// Two suites are offered, both with AES-128-GCM, SHA-256 and Ed25519:
//   0x0001  MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 (HPKE KEM 0x0020)
//   0x004F  the same with X-Wing as the KEM (HPKE KEM 0x004D)
// A `CipherSuite` is an immutable description; its operations are pure apart from drawing
// randomness from the source they are given, and are safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/chacha_rng.h"
#include "crypto/secret.h"
#include "mls/codec.h"

namespace mls {

using crypto::RandomSource;
using crypto::Secret;

inline constexpr std::uint16_t suite_x25519 = 0x0001;
inline constexpr std::uint16_t suite_xwing = 0x004F;

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;

  bool operator==(const HpkeCiphertext&) const = default;
};

struct KeyPair {
  Secret private_key;
  Bytes public_key;
};

class CipherSuite {
 public:
  // Throws std::invalid_argument for a suite this library doesn't offer.
  static const CipherSuite& get(std::uint16_t id);
  static bool supported(std::uint16_t id) noexcept;

  std::uint16_t id() const noexcept { return id_; }
  std::uint16_t hpke_kem() const noexcept { return kem_; }
  std::size_t hash_size() const noexcept { return 32; }   // Nh of the KDF and the hash
  std::size_t key_size() const noexcept { return 16; }    // Nk of the AEAD
  std::size_t nonce_size() const noexcept { return 12; }  // Nn of the AEAD

  // Hash, MAC and KDF (SHA-256, HMAC-SHA256, HKDF-SHA256).
  Bytes hash(std::span<const std::uint8_t> data) const;
  Bytes mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) const;
  Secret extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) const;
  Secret expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                std::size_t length) const;

  // AES-128-GCM; `open` gives none when the input doesn't authenticate.
  Bytes seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) const;
  std::optional<Bytes> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> ciphertext) const;

  // Ed25519 signature keys: the private key is the 32-byte seed.
  KeyPair signature_key_pair(RandomSource& random) const;
  Bytes signature_public_key(const Secret& private_key) const;
  Bytes sign(const Secret& private_key, std::span<const std::uint8_t> message) const;
  bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
              std::span<const std::uint8_t> signature) const;

  // HPKE (base mode) with the suite's KEM.
  KeyPair derive_hpke_key_pair(std::span<const std::uint8_t> ikm) const;
  KeyPair hpke_key_pair(RandomSource& random) const;
  HpkeCiphertext hpke_seal(std::span<const std::uint8_t> public_key,
                           std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                           std::span<const std::uint8_t> plaintext, RandomSource& random) const;
  std::optional<Bytes> hpke_open(const Secret& private_key, const HpkeCiphertext& ct,
                                 std::span<const std::uint8_t> info,
                                 std::span<const std::uint8_t> aad) const;

  // Labelled operations; labels are given without the "MLS 1.0 " prefix, which these add.
  Secret expand_with_label(std::span<const std::uint8_t> secret, std::string_view label,
                           std::span<const std::uint8_t> context, std::size_t length) const;
  Secret derive_secret(std::span<const std::uint8_t> secret, std::string_view label) const;
  Secret derive_tree_secret(std::span<const std::uint8_t> secret, std::string_view label,
                            std::uint32_t generation, std::size_t length) const;
  Bytes sign_with_label(const Secret& private_key, std::string_view label,
                        std::span<const std::uint8_t> content) const;
  bool verify_with_label(std::span<const std::uint8_t> public_key, std::string_view label,
                         std::span<const std::uint8_t> content,
                         std::span<const std::uint8_t> signature) const;
  HpkeCiphertext encrypt_with_label(std::span<const std::uint8_t> public_key,
                                    std::string_view label, std::span<const std::uint8_t> context,
                                    std::span<const std::uint8_t> plaintext,
                                    RandomSource& random) const;
  std::optional<Bytes> decrypt_with_label(const Secret& private_key, std::string_view label,
                                          std::span<const std::uint8_t> context,
                                          const HpkeCiphertext& ct) const;
  // RefHash of section 5.2 takes its label whole, as the RFC writes it, and adds no prefix:
  // ref_hash("MLS 1.0 KeyPackage Reference", key_package).
  Bytes ref_hash(std::string_view label, std::span<const std::uint8_t> value) const;

 private:
  CipherSuite(std::uint16_t id, std::uint16_t kem) : id_(id), kem_(kem) {}
  std::uint16_t id_;
  std::uint16_t kem_;
};

}  // namespace mls
