// AES-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "crypto/secret.h"

namespace crypto::aes_gcm {

inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;

// Key of 16 or 32 bytes (AES-128 or AES-256). Gives ciphertext followed by the tag; throws
// std::runtime_error when the primitive fails or the sizes are wrong.
Bytes seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);

// None when the input is shorter than a tag or does not authenticate.
std::optional<Bytes> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

}  // namespace crypto::aes_gcm
