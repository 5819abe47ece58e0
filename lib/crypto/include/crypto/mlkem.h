// ML-KEM-768 (FIPS 203), the module-lattice key-encapsulation mechanism, written here on top of
// OpenSSL's SHA-3 and SHAKE. Promises: the deterministic functions follow FIPS 203's
// ML-KEM.KeyGen_internal, ML-KEM.Encaps_internal and ML-KEM.Decaps_internal bit for bit, with
// the input checks of FIPS 203 §7.2 (encapsulation key) and §7.3 (decapsulation key and
// ciphertext); work on secret data is constant-time (no branch and no memory index depends on
// it); decapsulation keys, seeds and shared secrets are returned in wiping `Secret` buffers.
// Refusals are reported as std::nullopt, never by an exception; std::runtime_error is thrown
// only when OpenSSL or the random source fails. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/secret.h"

namespace crypto::mlkem768 {

inline constexpr std::size_t encapsulation_key_size = 1184;
inline constexpr std::size_t decapsulation_key_size = 2400;
inline constexpr std::size_t ciphertext_size = 1088;
inline constexpr std::size_t shared_secret_size = 32;
inline constexpr std::size_t seed_size = 32;  // each of d, z and m

struct KeyPair {
  Bytes encapsulation_key;   // 1184 bytes
  Secret decapsulation_key;  // 2400 bytes: dk_PKE || ek || H(ek) || z
};

struct Encapsulation {
  Bytes ciphertext;      // 1088 bytes
  Secret shared_secret;  // 32 bytes
};

// ML-KEM.KeyGen_internal(d, z).
KeyPair keygen_derand(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z);
// ML-KEM.KeyGen with d and z from the random source.
KeyPair keygen();

// The encapsulation-key check of FIPS 203 §7.2: 1184 bytes long and every 12-bit coefficient
// below q, that is ByteEncode12(ByteDecode12(ek)) == ek.
bool check_encapsulation_key(std::span<const std::uint8_t> encapsulation_key);

// ML-KEM.Encaps_internal(ek, m); std::nullopt when check_encapsulation_key fails.
std::optional<Encapsulation> encapsulate_derand(std::span<const std::uint8_t> encapsulation_key,
                                                std::span<const std::uint8_t, 32> m);
// ML-KEM.Encaps with m from the random source; std::nullopt when the key check fails.
std::optional<Encapsulation> encapsulate(std::span<const std::uint8_t> encapsulation_key);

// ML-KEM.Decaps. std::nullopt when the decapsulation key is not 2400 bytes, the ciphertext not
// 1088 bytes, or the hash of the embedded encapsulation key does not match the stored H(ek).
// Otherwise always a secret: for a ciphertext that does not re-encrypt to itself it is the
// implicit-rejection value J(z || c), chosen without a secret-dependent branch.
std::optional<Secret> decapsulate(const Secret& decapsulation_key,
                                  std::span<const std::uint8_t> ciphertext);

}  // namespace crypto::mlkem768
