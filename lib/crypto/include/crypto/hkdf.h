// HMAC and HKDF (RFC 5869) over SHA-256, SHA-384 and SHA-512, through OpenSSL's EVP_MAC.
// Extract and Expand are offered separately, as HPKE and MLS use them: Extract is HMAC keyed
// with the salt (an empty salt acts as HashLen zero bytes), Expand is the RFC 5869 chain of
// HMAC blocks and takes an info of any length. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/secret.h"

namespace crypto::hkdf {

enum class Hash { sha256, sha384, sha512 };

// HashLen: 32, 48 or 64.
std::size_t hash_size(Hash hash) noexcept;

// HMAC(key, data); a key of any length, the empty key included. Throws std::runtime_error when
// OpenSSL fails.
Bytes hmac(Hash hash, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// HKDF-Extract(salt, ikm): the HashLen-byte pseudorandom key. Throws std::runtime_error when
// OpenSSL fails.
Secret extract(Hash hash, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);

// HKDF-Expand(prk, info, length). Throws std::invalid_argument when length > 255 * HashLen,
// std::runtime_error when OpenSSL fails. A length of 0 gives an empty secret.
Secret expand(Hash hash, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
              std::size_t length);

}  // namespace crypto::hkdf
