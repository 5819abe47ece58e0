// X-Wing, the hybrid KEM of ML-KEM-768 and X25519 (draft-connolly-cfrg-xwing-kem-06, frozen at
// that revision): a 32-byte seed is the private key, the public key is pk_M || pk_X, the
// ciphertext is ct_M || ct_X, and the shared secret is
// SHA3-256(ss_M || ss_X || ct_X || pk_X || "\.//^\").
// Promises: decapsulation of a well-sized ciphertext is never refused (ML-KEM's implicit rejection
// gives a pseudorandom secret for a forged one); secret-dependent work is constant-time; seeds
// and shared secrets live in wiping `Secret` buffers. std::runtime_error is thrown only when
// OpenSSL or the random source fails. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/secret.h"

namespace crypto::xwing {

inline constexpr std::size_t seed_size = 32, public_key_size = 1216, ciphertext_size = 1120,
                             shared_secret_size = 32;

// The public key of a seed: expandDecapsulationKey, then pk_M || pk_X. Throws
// std::invalid_argument when the seed is not 32 bytes.
Bytes public_key_from_seed(const Secret& seed);

// 32 random bytes from the operating system's source.
Secret generate_seed();

struct Encapsulation {
  Bytes ciphertext;
  Secret shared_secret;
};

// std::nullopt when the public key is malformed (wrong size or ML-KEM modulus check fails).
// `eseed` is the encapsulation randomness: ML-KEM's m, then the ephemeral X25519 scalar.
std::optional<Encapsulation> encapsulate_derand(std::span<const std::uint8_t> public_key,
                                                std::span<const std::uint8_t, 64> eseed);
std::optional<Encapsulation> encapsulate(std::span<const std::uint8_t> public_key);

// std::nullopt only on wrong sizes; otherwise ML-KEM implicit rejection applies.
std::optional<Secret> decapsulate(const Secret& seed, std::span<const std::uint8_t> ciphertext);

}  // namespace crypto::xwing
