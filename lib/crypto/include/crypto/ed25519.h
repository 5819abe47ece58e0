// Ed25519 signatures (RFC 8032, pure), with a strict verifier. Pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/secret.h"

namespace crypto::ed25519 {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// A fresh 32-byte private seed from the random source.
Secret generate();
// Throws std::runtime_error when the seed is not 32 bytes or the primitive fails.
PublicKey public_key(const Secret& seed);
Signature sign(const Secret& seed, std::span<const std::uint8_t> message);

// Strict verification: beyond the cofactorless RFC 8032 equation, refuses small-order and
// non-canonical encodings of the key and of R, and a non-canonical s. Wrong sizes give false.
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

// True when the 32-byte encoding is one of the small-order points or the non-canonical
// encodings of 0 and 1 (the sign bit ignored).
bool is_small_order(std::span<const std::uint8_t, 32> encoding);
// True when the encoded y coordinate (the sign bit ignored) is below 2^255 − 19.
bool is_canonical_point(std::span<const std::uint8_t, 32> encoding);
// True when the scalar, little-endian, is below the group order L.
bool is_canonical_scalar(std::span<const std::uint8_t, 32> scalar);

}  // namespace crypto::ed25519
