// SFrame (RFC 9605) frames under the AES-GCM cipher suites: the per-KID key and salt derived
// from a base key, the nonce of a counter, and the encryption and decryption of one frame.
//
// A frame is the header (KID, CTR), then the payload encrypted with the KID's key under the
// nonce salt XOR CTR, with header || metadata as additional authenticated data, then the
// 16-byte tag. How base keys are agreed and which KID belongs to whom is the caller's business;
// so is never using one counter twice under one key, which `Sender` takes care of for a sender
// that keeps its context.
//
// Everything here is a plain value; nothing is shared between threads. Derived keys and salts
// are `crypto::Secret`s and are wiped when released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/secret.h"
#include "sframe/header.h"

namespace sframe {

enum class CipherSuite : std::uint16_t {
  aes_128_gcm_sha256_128 = 0x0004,  // AES-128-GCM, HKDF-SHA256, 16-byte tag
  aes_256_gcm_sha512_128 = 0x0005,  // AES-256-GCM, HKDF-SHA512, 16-byte tag
};

inline constexpr std::size_t nonce_size = 12;  // Nn of both suites
inline constexpr std::size_t tag_size = 16;    // Nt of both suites

// Nk: 16 or 32. Throws `Error` for a value outside the enumeration.
std::size_t key_size(CipherSuite suite);

// The key and salt of one KID under one base key (RFC 9605 section 4.4.2):
//   sframe_secret = HKDF-Extract("", base_key)
//   sframe_key    = HKDF-Expand(sframe_secret, "SFrame 1.0 Secret key "  || KID || suite, Nk)
//   sframe_salt   = HKDF-Expand(sframe_secret, "SFrame 1.0 Secret salt " || KID || suite, Nn)
// with KID as 8 and the suite as 2 big-endian bytes.
class KeyContext {
 public:
  // Throws `Error` for an unknown suite or when the primitive fails. A base key of any length
  // is taken, as HKDF takes any input keying material.
  static KeyContext derive(CipherSuite suite, std::uint64_t kid,
                           std::span<const std::uint8_t> base_key);

  CipherSuite suite() const noexcept { return suite_; }
  std::uint64_t kid() const noexcept { return kid_; }
  const crypto::Secret& key() const noexcept { return key_; }
  const crypto::Secret& salt() const noexcept { return salt_; }

  // The salt XOR the counter written as an Nn-byte big-endian number.
  Bytes nonce(std::uint64_t ctr) const;

 private:
  KeyContext(CipherSuite suite, std::uint64_t kid, crypto::Secret key, crypto::Secret salt)
      : suite_(suite), kid_(kid), key_(std::move(key)), salt_(std::move(salt)) {}

  CipherSuite suite_;
  std::uint64_t kid_;
  crypto::Secret key_;
  crypto::Secret salt_;
};

// The frame of `plaintext` under the context's KID and counter `ctr`. Throws `Error` when the
// primitive fails.
Bytes encrypt(const KeyContext& key, std::uint64_t ctr, std::span<const std::uint8_t> metadata,
              std::span<const std::uint8_t> plaintext);

// The plaintext of `frame`. Throws `Error` when the header is malformed, names another KID
// than the context's, or the rest does not authenticate (a frame shorter than its tag
// included).
Bytes decrypt(const KeyContext& key, std::span<const std::uint8_t> metadata,
              std::span<const std::uint8_t> frame);

// A sending context: a KID's key and the counter of its next frame. The counter runs from the
// first value given up to 2^64 - 1 and is then exhausted; a taken value is never given again,
// even when the encryption that took it fails.
class Sender {
 public:
  Sender(KeyContext key, std::uint64_t first_ctr) : key_(std::move(key)), next_(first_ctr) {}

  std::uint64_t kid() const noexcept { return key_.kid(); }
  const KeyContext& key() const noexcept { return key_; }

  // The counter's next value, advancing it. Throws `Error` once 2^64 - 1 has been given.
  std::uint64_t take_counter();

 private:
  KeyContext key_;
  std::uint64_t next_;
  bool exhausted_ = false;
};

}  // namespace sframe
