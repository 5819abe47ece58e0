// The recovery code: 12 BIP-39 English words for 16 random bytes, and what derives from it.
//
// From the code's 16 bytes comes a 32-byte recovery secret, and from the secret a numbered
// series of Ed25519 recovery signing keys; the chain commits to the next one with SHA-256 of
// its public key. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/identity/identity.h"
#include "crypto/secret.h"

namespace corvane::identity {

// The 12-word text of 16 bytes: lower case, single spaces.
std::string recovery_words(std::span<const std::uint8_t, 16> entropy);

// The 16 bytes of a typed recovery code. White space and letter case don't matter. Throws
// "those words aren't a valid recovery code: {}" with the reason, or "a recovery code is
// exactly 12 words" for a valid mnemonic of another length; a message never repeats the words.
Bytes parse_recovery_code(std::string_view typed);

// HKDF-Extract with SHA-256 under the fixed salt "lanterns chimneys".
crypto::Secret recovery_secret(std::span<const std::uint8_t, 16> entropy);

// HKDF-Expand with SHA-256; a key shorter than 32 bytes or more than 8,160 bytes of output is
// a defect.
crypto::Secret hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                           std::size_t length);

// The recovery secret of typed words: `parse_recovery_code`, its errors, then
// `recovery_secret`; the entropy is wiped once the secret is made.
crypto::Secret recovery_secret_of(std::string_view typed);

// The Ed25519 seed of recovery generation `n` (from 1).
crypto::Secret recovery_signing_key(const crypto::Secret& secret, std::uint32_t n);
// SHA-256 of that generation's public key.
Digest recovery_commitment(const crypto::Secret& secret, std::uint32_t n);

// The first generation n, from 1 up to the state's `recoveries` + 1, whose commitment is the
// one the state holds; none when no generation matches or that bound doesn't fit 32 bits.
std::optional<std::uint32_t> recovery_generation(const crypto::Secret& secret,
                                                 const ChainState& state);

}  // namespace corvane::identity
