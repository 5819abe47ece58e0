// Signed records: the one envelope for everything a device signs.
//
// A record names its type `t`, carries its body `b` as JSON text exactly as signed, and holds
// an Ed25519 signature `s` over the canonical JSON of ["quendary/v1", t, b]. The signer is
// named by its public key `k` or by a key id `kid` that the reader resolves. Parsing and
// verifying are separate steps: `parse` only checks the envelope's shape, `verify` checks the
// signature against a key the caller trusts. Pure functions; no shared state.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "crypto/secret.h"

// `signed` is a C++ keyword, so the module's namespace carries a trailing underscore.
namespace corvane::signed_ {

using PublicKey = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;

// The protocol label every signed message begins with.
inline constexpr std::string_view label = "quendary/v1";

struct SignedRecord {
  std::string t;                   // the record type
  std::string b;                   // the body as JSON text, kept byte for byte
  Bytes s;                         // the 64-byte signature
  std::optional<PublicKey> k;      // the signer's key, or
  std::optional<std::string> kid;  // an identifier the reader resolves

  bool operator==(const SignedRecord&) const = default;
};

// Signs the canonical text of `body` under the device's 32-byte Ed25519 key.
SignedRecord sign(std::string_view type, const json::JsonValue& body, const crypto::Secret& key);

// Checks the envelope's shape; verifies nothing.
SignedRecord parse(const json::JsonValue& value);
SignedRecord parse_text(std::string_view text);

// Checks the type, then the signature under `key` (never the record's own key).
void verify(const SignedRecord& record, std::string_view type, std::span<const std::uint8_t> key);
// Verifies with the record's own `k` and gives it back; the caller decides whether to trust it.
PublicKey verify_self(const SignedRecord& record, std::string_view type);

json::JsonValue to_value(const SignedRecord& record);
std::string to_text(const SignedRecord& record);
// SHA-256 of the canonical envelope text; it names the record.
Digest digest(const SignedRecord& record);
// The bytes that are signed: the canonical text of [label, type, body].
std::string message(std::string_view type, std::string_view body);
// Strict Ed25519 verification (small-order and non-canonical encodings refused).
bool verify_ed25519(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace corvane::signed_
