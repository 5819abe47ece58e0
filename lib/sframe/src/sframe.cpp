/*
 * Derives a key and salt per KID from a base key, then seals and opens frames with them under
 * AES-GCM. Both directions build the nonce and the additional data through the same helpers, so a
 * change there alters the frame format for sender and receiver at once. Nothing links encrypt to
 * Sender: the caller takes a value from take_counter and passes it on as the counter.
 */
#include "sframe/sframe.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "crypto/aead.h"
#include "crypto/hkdf.h"

namespace sframe {
namespace {

crypto::hkdf::Hash hash_of(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::aes_128_gcm_sha256_128:
      return crypto::hkdf::Hash::sha256;
    case CipherSuite::aes_256_gcm_sha512_128:
      return crypto::hkdf::Hash::sha512;
  }
  // Reached when a number outside the enumeration was cast to CipherSuite.
  throw Error("unsupported cipher suite");
}

// "SFrame 1.0 Secret key " or "... salt ", then the KID (8 bytes) and the suite (2 bytes),
// big-endian.
Bytes label(std::string_view what, std::uint64_t kid, CipherSuite suite) {
  Bytes out(what.begin(), what.end());
  // Fixed widths keep labels unambiguous: KID 0x123 under suite 0x0004 appends 00 00 00 00 00 00
  // 01 23 00 04.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(kid >> (8 * i)));
  const auto value = static_cast<std::uint16_t>(suite);
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

Bytes aad_of(std::span<const std::uint8_t> header, std::span<const std::uint8_t> metadata) {
  Bytes aad(header.begin(), header.end());
  aad.insert(aad.end(), metadata.begin(), metadata.end());
  return aad;
}

}  // namespace

std::size_t key_size(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::aes_128_gcm_sha256_128:
      return 16;
    case CipherSuite::aes_256_gcm_sha512_128:
      return 32;
  }
  throw Error("unsupported cipher suite");
}

KeyContext KeyContext::derive(CipherSuite suite, std::uint64_t kid,
                              std::span<const std::uint8_t> base_key) {
  // Both lookups stay outside the try block. Error is itself a runtime_error, so inside it
  // "unsupported cipher suite" would be replaced by "key derivation failed".
  const crypto::hkdf::Hash hash = hash_of(suite);
  const std::size_t nk = key_size(suite);
  try {
    const crypto::Secret secret = crypto::hkdf::extract(hash, {}, base_key);
    crypto::Secret key =
        crypto::hkdf::expand(hash, secret.view(), label("SFrame 1.0 Secret key ", kid, suite), nk);
    crypto::Secret salt = crypto::hkdf::expand(
        hash, secret.view(), label("SFrame 1.0 Secret salt ", kid, suite), nonce_size);
    return KeyContext(suite, kid, std::move(key), std::move(salt));
  } catch (const std::runtime_error&) {
    throw Error("key derivation failed");
  }
}

// For counter 0x0102, byte 11 of the salt is XORed with 02 and byte 10 with 01. Distinct counters
// thus give distinct nonces under one salt.
Bytes KeyContext::nonce(std::uint64_t ctr) const {
  Bytes out(salt_.view().begin(), salt_.view().end());
  // The counter fills the last 8 of the 12 bytes; the first 4 stay the salt's.
  for (std::size_t i = 0; i < 8; ++i)
    out[nonce_size - 1 - i] ^= static_cast<std::uint8_t>(ctr >> (8 * i));
  return out;
}

Bytes encrypt(const KeyContext& key, std::uint64_t ctr, std::span<const std::uint8_t> metadata,
              std::span<const std::uint8_t> plaintext) {
  Bytes frame = encode_header({key.kid(), ctr});
  // Has to be built while frame holds nothing but the header, before the sealed bytes are
  // appended.
  const Bytes aad = aad_of(frame, metadata);
  Bytes sealed;
  try {
    sealed = crypto::aes_gcm::seal(key.key().view(), key.nonce(ctr), aad, plaintext);
  } catch (const std::runtime_error&) {
    throw Error("aes-gcm failed");
  }
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

Bytes decrypt(const KeyContext& key, std::span<const std::uint8_t> metadata,
              std::span<const std::uint8_t> frame) {
  const ParsedHeader parsed = parse_header(frame);
  // The KID is compared before any decryption, so a frame for another key gets its own error
  // instead of an authentication failure.
  if (parsed.header.kid != key.kid()) throw Error("frame of another kid");
  const auto header = frame.first(parsed.size);
  const auto sealed = frame.subspan(parsed.size);
  // Exactly 16 bytes pass this check: they are the tag of an empty payload.
  if (sealed.size() < tag_size) throw Error("frame shorter than its tag");
  std::optional<Bytes> plain = crypto::aes_gcm::open(key.key().view(), key.nonce(parsed.header.ctr),
                                                     aad_of(header, metadata), sealed);
  if (!plain) throw Error("authentication failed");
  return std::move(*plain);
}

std::uint64_t Sender::take_counter() {
  // The flag is needed because next_ cannot go past 2^64 - 1; incrementing it there would wrap to
  // 0 and hand out used counters. Starting at 2^64 - 2, two calls succeed and the third throws.
  if (exhausted_) throw Error("counter exhausted");
  const std::uint64_t ctr = next_;
  if (next_ == std::numeric_limits<std::uint64_t>::max())
    exhausted_ = true;
  else
    ++next_;
  return ctr;
}

}  // namespace sframe
