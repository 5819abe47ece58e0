// The account key's encryption, the associated data that binds each ciphertext to its account
// and purpose, wrapped account keys, passphrase keys and the two passphrase helpers.
//
// Encrypted data is a 12-byte nonce, then the AES-128-GCM ciphertext and its 16-byte tag.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "crypto/secret.h"

namespace corvane::account {

using Commit = std::array<std::uint8_t, 32>;

// Argon2id settings of a passphrase-wrapped key. The fields keep the full values read from a
// record, so that range checks see what was stored rather than a truncated number.
struct PassphraseSettings {
  Bytes salt;           // 16 bytes
  std::uint64_t m = 0;  // memory in KiB
  std::uint64_t t = 0;  // iterations
  std::uint64_t p = 0;  // lanes

  bool operator==(const PassphraseSettings&) const = default;
};

struct WrappedAccountKey {
  std::string via;  // "recovery", "recovery-next" or "passphrase"
  Bytes ct;         // encrypted data of the 16-byte account key
  std::optional<PassphraseSettings> argon2;
  std::optional<Commit> commit;

  bool operator==(const WrappedAccountKey&) const = default;
};

// Fresh settings for a new passphrase: a random salt, m 65,536, t 3, p 1.
PassphraseSettings new_passphrase_settings();

Bytes encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
              std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
// The same with a fresh random nonce.
Bytes encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> plaintext);
Bytes decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> data);

Bytes key_aad(std::string_view identity_id, std::string_view via,
              const std::optional<Commit>& commit);
Bytes backup_aad(std::string_view identity_id, std::uint64_t seq);
Bytes data_aad(std::string_view identity_id, std::uint64_t version);

WrappedAccountKey wrap_key_with_commit(std::string_view identity_id, std::string_view via,
                                       const Commit& commit,
                                       std::span<const std::uint8_t> wrapping_key,
                                       std::span<const std::uint8_t> account_key);
WrappedAccountKey wrap_key_with_passphrase(std::string_view identity_id, std::string_view via,
                                           std::span<const std::uint8_t> wrapping_key,
                                           std::span<const std::uint8_t> account_key,
                                           const PassphraseSettings& settings);
crypto::Secret unwrap_key(const WrappedAccountKey& wrapped, std::string_view identity_id,
                          std::span<const std::uint8_t> wrapping_key);

WrappedAccountKey parse_wrapped_key(const json::JsonValue& value);
json::JsonValue wrapped_key_json(const WrappedAccountKey& wrapped);

// The 16-byte Argon2id key of a passphrase; white space around and between words is ignored.
crypto::Secret passphrase_key(const PassphraseSettings& settings, std::string_view passphrase);

// Six words drawn uniformly from the EFF long word list.
std::string suggest_passphrase();

// 0 (weakest) to 4; `user_inputs` are texts known about the user that make a passphrase weaker.
int passphrase_strength(std::string_view passphrase, const std::vector<std::string>& user_inputs);

}  // namespace corvane::account
