// AES-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext. Thread-safe.
#pragma once

#include <array>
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

// Encrypts a message given in pieces, for files too large to hold twice: the pieces' ciphertexts
// joined, followed by `finish()`'s tag, are exactly what `seal` gives for the pieces joined.
// The constructor throws std::runtime_error where `seal` would; so do the others when the
// primitive fails. Used by one thread at a time.
class Sealer {
 public:
  Sealer(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
         std::span<const std::uint8_t> aad);
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  ~Sealer();

  // Encrypts `in` into the first in.size() bytes of `out`, which must hold at least that many.
  void update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  // The tag; nothing may be added after it.
  std::array<std::uint8_t, tag_size> finish();

 private:
  void* ctx_;
  bool done_ = false;
};

}  // namespace crypto::aes_gcm
