// X25519 (RFC 7748) raw scalar multiplication through OpenSSL: the Diffie-Hellman function
// on Curve25519's Montgomery u-coordinates, with no key derivation on top. Scalars are
// clamped as RFC 7748 requires (OpenSSL does it). Pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace crypto::x25519 {

inline constexpr std::size_t key_size = 32;

// scalar * point. None when OpenSSL's derivation fails, notably when the result is the all-zero
// value (a point of small order). Throws std::runtime_error when OpenSSL cannot even set the
// derivation up (out of memory).
std::optional<std::array<std::uint8_t, 32>> shared(std::span<const std::uint8_t, 32> scalar,
                                                   std::span<const std::uint8_t, 32> point);

// scalar * base point (u = 9). Throws std::runtime_error when OpenSSL fails.
std::array<std::uint8_t, 32> public_key(std::span<const std::uint8_t, 32> scalar);

}  // namespace crypto::x25519
