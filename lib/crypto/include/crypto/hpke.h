// HPKE (RFC 9180), base mode only (no PSK, no sender authentication).
//
// KEMs: DHKEM(X25519, HKDF-SHA256) 0x0020 and X-Wing (draft-connolly-cfrg-xwing-kem). X-Wing
// is offered under two identifiers that differ only in DeriveKeyPair and in the suite_id they
// put into the key schedule:
//   - `xwing_kem_id` (0x004D): DeriveKeyPair(ikm) = the seed SHAKE256(ikm, 32), as the X-Wing
//     draft's "Use in HPKE" defines it;
//   - `xwing_draft_kem_id` (0x647A): the codepoint of the X-Wing and PQ-HPKE drafts, whose
//     DeriveKeyPair is SHAKE256 LabeledDerive(ikm, "DeriveKeyPair", "", 32) with suite_id
//     "KEM" || 0x647A (draft-ietf-hpke-pq).
// For both, the private key is the 32-byte X-Wing seed, the public key 1,216 bytes and the
// encapsulation 1,120 bytes; for DHKEM all three are 32 bytes (the private key unclamped, as
// DeriveKeyPair gives it).
// KDFs: HKDF-SHA256 0x0001, HKDF-SHA384 0x0002, HKDF-SHA512 0x0003.
// AEADs: AES-128-GCM 0x0001, AES-256-GCM 0x0002, export-only 0xFFFF.
//
// Errors: std::invalid_argument for inputs of the wrong form (an unsupported identifier, a key,
// encapsulation or randomness of the wrong size, an export longer than 255 * Nh, sealing or
// opening with the export-only AEAD); std::runtime_error when an operation fails on well-formed
// input (a public key the KEM refuses, a Diffie-Hellman result of zero, an exhausted sequence
// number, a failing random source or primitive). Opening a ciphertext that does not
// authenticate is not an exception: `Context::open` and `open` give std::nullopt.
//
// Randomness comes only from the `RandomSource` passed in, so a deterministic source gives
// deterministic keys and encapsulations. Private keys and secrets are held in `Secret`, which
// wipes them.
//
// Thread-safety: the free functions are pure and thread-safe (a shared RandomSource must be
// thread-safe itself, as ChaChaRng and OsRandom are). A `Context` carries a sequence number and
// is not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/chacha_rng.h"
#include "crypto/secret.h"

namespace crypto::hpke {

inline constexpr std::uint16_t dhkem_x25519_kem_id = 0x0020;
inline constexpr std::uint16_t xwing_kem_id = 0x004D;
inline constexpr std::uint16_t xwing_draft_kem_id = 0x647A;

inline constexpr std::uint16_t hkdf_sha256_kdf_id = 0x0001;
inline constexpr std::uint16_t hkdf_sha384_kdf_id = 0x0002;
inline constexpr std::uint16_t hkdf_sha512_kdf_id = 0x0003;

inline constexpr std::uint16_t aes128gcm_aead_id = 0x0001;
inline constexpr std::uint16_t aes256gcm_aead_id = 0x0002;
inline constexpr std::uint16_t export_only_aead_id = 0xFFFF;

struct Suite {
  std::uint16_t kem;
  std::uint16_t kdf;
  std::uint16_t aead;
};

struct KeyPair {
  Secret private_key;
  Bytes public_key;
};

// ---- KEM (RFC 9180 §4) -------------------------------------------------------------------

// DeriveKeyPair(ikm), deterministic.
KeyPair derive_key_pair(std::uint16_t kem, std::span<const std::uint8_t> ikm);
// A fresh key pair from `random`.
KeyPair generate_key_pair(std::uint16_t kem, RandomSource& random);

struct Encapsulation {
  Bytes enc;
  Secret shared_secret;
};

// Encap(pkR) with its randomness given: for DHKEM `ikm_e` is the ikmE that DeriveKeyPair turns
// into the ephemeral key pair (any length), for X-Wing it is the 64-byte encapsulation seed.
Encapsulation encap_derand(std::uint16_t kem, std::span<const std::uint8_t> public_key,
                           std::span<const std::uint8_t> ikm_e);
// Encap(pkR), drawing 32 (DHKEM) or 64 (X-Wing) bytes from `random` as `ikm_e`.
Encapsulation encap(std::uint16_t kem, std::span<const std::uint8_t> public_key,
                    RandomSource& random);
// Decap(enc, skR).
Secret decap(std::uint16_t kem, std::span<const std::uint8_t> enc, const Secret& private_key);

// ---- Key schedule (RFC 9180 §5.1, mode_base) ----------------------------------------------

struct KeySchedule {
  Bytes key_schedule_context;  // mode || psk_id_hash || info_hash
  Secret secret;
  Secret key;         // Nk bytes; empty for the export-only AEAD
  Secret base_nonce;  // Nn bytes; empty for the export-only AEAD
  Secret exporter_secret;
};

KeySchedule key_schedule(const Suite& suite, const Secret& shared_secret,
                         std::span<const std::uint8_t> info);

// An encryption context: the sender's or the receiver's, which differ only in use.
class Context {
 public:
  Context(const Suite& suite, KeySchedule schedule);

  // Encrypts under the next sequence number (nonce = base_nonce XOR seq), then advances it.
  // Throws std::runtime_error when the sequence number is used up (after 2^64 - 1 messages).
  Bytes seal(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
  // Decrypts under the next sequence number and advances it on success only; std::nullopt when
  // the ciphertext does not authenticate. Throws like `seal` when the number is used up.
  std::optional<Bytes> open(std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> ciphertext);
  // Export(exporter_context, L) = LabeledExpand(exporter_secret, "sec", exporter_context, L).
  Secret export_secret(std::span<const std::uint8_t> exporter_context, std::size_t length) const;

 private:
  Bytes nonce() const;

  Suite suite_;
  Secret key_;
  Secret base_nonce_;
  Secret exporter_secret_;
  std::uint64_t seq_ = 0;
};

// ---- Base-mode setup (RFC 9180 §5.1.1) -----------------------------------------------------

struct Sender {
  Bytes enc;
  Context context;
};

Sender setup_base_s(const Suite& suite, std::span<const std::uint8_t> public_key,
                    std::span<const std::uint8_t> info, RandomSource& random);
// With the KEM's randomness given, as `encap_derand` takes it.
Sender setup_base_s_derand(const Suite& suite, std::span<const std::uint8_t> public_key,
                           std::span<const std::uint8_t> info, std::span<const std::uint8_t> ikm_e);
Context setup_base_r(const Suite& suite, std::span<const std::uint8_t> enc,
                     const Secret& private_key, std::span<const std::uint8_t> info);

// ---- Single-shot (RFC 9180 §6.1) ----------------------------------------------------------

// enc || ciphertext, the ciphertext sealed at sequence number 0.
Bytes seal(const Suite& suite, std::span<const std::uint8_t> public_key,
           std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
           std::span<const std::uint8_t> plaintext, RandomSource& random);
// Opens enc || ciphertext. std::nullopt when the data is shorter than Nenc plus the tag, when
// decapsulation fails or when the ciphertext does not authenticate; throws only for arguments
// of the wrong form (an unsupported or export-only suite, a private key of the wrong size).
std::optional<Bytes> open(const Suite& suite, const Secret& private_key,
                          std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> sealed);

}  // namespace crypto::hpke
