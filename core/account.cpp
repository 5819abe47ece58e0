#include "core/account.h"

#include <cmath>
#include <limits>

#include <utf8proc.h>
#include <zxcvbn.h>

#include "core/unicode.h"
#include "core/wordlists.h"
#include "crypto/aead.h"
#include "crypto/argon2.h"
#include "crypto/random.h"

namespace corvane::account {
namespace {

using json::JsonValue;

constexpr std::size_t nonce_size = 12;
constexpr std::size_t overhead = nonce_size + crypto::aes_gcm::tag_size;

Bytes aad_of(json::Array members) {
  Bytes out;
  json::write(JsonValue(std::move(members)), out);
  return out;
}

JsonValue counter(std::uint64_t n) {
  if (n > static_cast<std::uint64_t>(json::max_int)) defect("integer outside I-JSON range");
  return JsonValue(n);
}

// The pieces between runs of Unicode white space, joined with single spaces.
std::string normalise(std::string_view text) {
  std::string out;
  bool pending_space = false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(p, end - p, &cp);
    const bool space = n > 0 && unicode::is_white_space(cp);
    if (n <= 0) n = 1;  // not UTF-8: kept byte for byte
    if (space) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    p += n;
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

WrappedAccountKey wrap(std::string_view identity_id, std::string_view via,
                       const std::optional<Commit>& commit,
                       std::span<const std::uint8_t> wrapping_key,
                       std::span<const std::uint8_t> account_key) {
  WrappedAccountKey w;
  w.via = std::string(via);
  w.commit = commit;
  w.ct = encrypt(wrapping_key, key_aad(identity_id, via, commit), account_key);
  return w;
}

std::uint64_t uniform_below(std::uint64_t bound) {
  // Draws at or above the largest multiple of `bound` would favour the low indexes.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    std::uint64_t x;
    try {
      crypto::random_fill({reinterpret_cast<std::uint8_t*>(&x), sizeof x});
    } catch (const std::runtime_error&) {
      defect("the random source failed");
    }
    if (x < limit) return x % bound;
  }
}

}  // namespace

PassphraseSettings new_passphrase_settings() {
  PassphraseSettings s;
  try {
    s.salt = crypto::random_bytes(16);
  } catch (const std::runtime_error&) {
    defect("the random source failed");
  }
  s.m = 65'536;
  s.t = 3;
  s.p = 1;
  return s;
}

Bytes encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
              std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  if (key.size() != 16) defect("an account key is 16 bytes");
  Bytes out(nonce.begin(), nonce.end());
  try {
    const Bytes sealed = crypto::aes_gcm::seal(key, nonce, aad, plaintext);
    out.insert(out.end(), sealed.begin(), sealed.end());
  } catch (const std::runtime_error&) {
    defect("AES-GCM encrypt");
  }
  return out;
}

Bytes encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, nonce_size> nonce;
  try {
    crypto::random_fill(nonce);
  } catch (const std::runtime_error&) {
    defect("the random source failed");
  }
  return encrypt(key, nonce, aad, plaintext);
}

Bytes decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> data) {
  if (data.size() < overhead) throw Error::literal("too short to be encrypted data");
  auto plain = crypto::aes_gcm::open(key, data.first(nonce_size), aad, data.subspan(nonce_size));
  if (!plain)
    throw Error::literal("couldn't decrypt: wrong key, or the server changed or swapped it");
  return std::move(*plain);
}

Bytes key_aad(std::string_view identity_id, std::string_view via,
              const std::optional<Commit>& commit) {
  json::Array members = {"quendary account key", identity_id, via};
  if (commit) members.push_back(JsonValue::bytes(std::span<const std::uint8_t>(*commit)));
  return aad_of(std::move(members));
}

Bytes backup_aad(std::string_view identity_id, std::uint64_t seq) {
  return aad_of({"quendary backup", identity_id, counter(seq)});
}

Bytes data_aad(std::string_view identity_id, std::uint64_t version) {
  return aad_of({"quendary account data", identity_id, counter(version)});
}

WrappedAccountKey wrap_key_with_commit(std::string_view identity_id, std::string_view via,
                                       const Commit& commit,
                                       std::span<const std::uint8_t> wrapping_key,
                                       std::span<const std::uint8_t> account_key) {
  return wrap(identity_id, via, commit, wrapping_key, account_key);
}

WrappedAccountKey wrap_key_with_passphrase(std::string_view identity_id, std::string_view via,
                                           std::span<const std::uint8_t> wrapping_key,
                                           std::span<const std::uint8_t> account_key,
                                           const PassphraseSettings& settings) {
  WrappedAccountKey w = wrap(identity_id, via, std::nullopt, wrapping_key, account_key);
  w.argon2 = settings;
  return w;
}

crypto::Secret unwrap_key(const WrappedAccountKey& wrapped, std::string_view identity_id,
                          std::span<const std::uint8_t> wrapping_key) {
  crypto::Secret key(
      decrypt(wrapping_key, key_aad(identity_id, wrapped.via, wrapped.commit), wrapped.ct));
  if (key.size() != 16) throw Error::literal("the account key isn't 16 bytes");
  return key;
}

WrappedAccountKey parse_wrapped_key(const JsonValue& value) {
  WrappedAccountKey w;
  if (const JsonValue* commit = json::get(value, "commit")) {
    const auto bytes = json::as_bytes(*commit);
    if (!bytes || bytes->size() != 32) throw Error::literal("commit isn't a hash");
    w.commit.emplace();
    std::copy(bytes->begin(), bytes->end(), w.commit->begin());
  }
  w.via = json::get_text(value, "via");
  w.ct = json::get_bytes(value, "ct");
  if (const JsonValue* settings = json::get(value, "argon2")) {
    PassphraseSettings s;
    s.salt = json::get_bytes(*settings, "salt");
    if (s.salt.size() != 16) throw Error::literal("bad salt");
    s.m = json::get_uint(*settings, "m");
    s.t = json::get_uint(*settings, "t");
    s.p = json::get_uint(*settings, "p");
    w.argon2 = std::move(s);
  }
  return w;
}

JsonValue wrapped_key_json(const WrappedAccountKey& wrapped) {
  JsonValue v = JsonValue::object();
  v.set("via", wrapped.via);
  v.set("ct", JsonValue::bytes(wrapped.ct));
  if (wrapped.argon2) {
    JsonValue s = JsonValue::object();
    s.set("salt", JsonValue::bytes(wrapped.argon2->salt));
    s.set("m", wrapped.argon2->m);
    s.set("t", wrapped.argon2->t);
    s.set("p", wrapped.argon2->p);
    v.set("argon2", std::move(s));
  }
  if (wrapped.commit)
    v.set("commit", JsonValue::bytes(std::span<const std::uint8_t>(*wrapped.commit)));
  return v;
}

crypto::Secret passphrase_key(const PassphraseSettings& settings, std::string_view passphrase) {
  // Checked on the full stored values, before anything is narrowed to 32 bits.
  if (settings.m > 1'048'576 || settings.t > 16 || settings.p > 4 || settings.m < 8 * settings.p)
    throw Error::literal("the backup's passphrase settings are out of range");
  const std::string normalised = normalise(passphrase);
  const crypto::argon2::Params params{static_cast<std::uint32_t>(settings.m),
                                      static_cast<std::uint32_t>(settings.t),
                                      static_cast<std::uint32_t>(settings.p)};
  try {
    return crypto::argon2::argon2id(bytes_of(normalised), settings.salt, params, 16);
  } catch (const crypto::argon2::Failure& e) {
    throw Error::composed(std::string("argon2: ") + e.what());
  }
}

std::string suggest_passphrase() {
  const auto& words = wordlists::eff_large();
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) out += ' ';
    out += words[uniform_below(words.size())];
  }
  return out;
}

int passphrase_strength(std::string_view passphrase, const std::vector<std::string>& user_inputs) {
  const std::string normalised = normalise(passphrase);
  if (normalised.empty()) return 0;
  std::vector<const char*> dict;
  for (const auto& input : user_inputs) dict.push_back(input.c_str());
  dict.push_back(nullptr);
  // The estimator gives entropy in bits; scores follow the usual guess-count bands.
  const double bits = ZxcvbnMatch(normalised.c_str(), dict.data(), nullptr);
  const double log10_guesses = bits * std::log10(2.0);
  if (log10_guesses < 3) return 0;
  if (log10_guesses < 6) return 1;
  if (log10_guesses < 8) return 2;
  if (log10_guesses < 10) return 3;
  return 4;
}

}  // namespace corvane::account
