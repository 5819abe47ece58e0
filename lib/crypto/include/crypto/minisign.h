// Minisign public keys and signatures: reading their text files and checking a signature.
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of "Ed", the 8-byte
// key id and the 32-byte Ed25519 key. A signature file is four: "untrusted comment: ...", the
// base64 of the algorithm ("ED": Ed25519 over the BLAKE2b-512 digest of the data; "Ed": the
// legacy form over the data itself), the key id and the 64-byte signature, then
// "trusted comment: {text}" and the base64 of the global signature, which signs the signature
// bytes followed by that text. Lines may end in "\n" or "\r\n"; empty lines may follow.
//
// Only the pre-hashed form is ever accepted: a legacy signature is read but never verifies.
// Pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/ed25519.h"

namespace crypto::minisign {

using KeyId = std::array<std::uint8_t, 8>;

// A text that isn't a minisign file of the kind asked for; what() says what is wrong.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PublicKey {
  KeyId key_id{};
  ed25519::PublicKey key{};
};

enum class Algorithm { prehashed, legacy };

struct Signature {
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  ed25519::Signature signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  ed25519::Signature global_signature{};
};

// Throw FormatError.
PublicKey read_public_key(std::string_view text);
Signature read_signature(std::string_view text);

// True only when the signature is pre-hashed, made by `key` (same key id, and its Ed25519
// signature over BLAKE2b-512 of `data` holds) and its global signature over the trusted
// comment holds.
bool verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

}  // namespace crypto::minisign
