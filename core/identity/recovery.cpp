/*
 * Turns a recovery code into keys and back into words. Typed words are normalised and decoded to
 * 16 bytes of entropy, which become a secret; from that secret and a number n comes a signing key,
 * and the hash of its public key is the commitment stored in the chain. recovery_generation() runs
 * the last part for successive n to find which key a chain currently expects. The derivation has
 * no randomness, so the same words give the same keys on any device.
 */
#include "core/identity/recovery.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include <utf8proc.h>

#include "core/unicode.h"
#include "core/wordlists.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/hkdf.h"

namespace corvane::identity {
namespace {

// Part of the key derivation: with another salt, existing codes would no longer match the
// commitments in their chains.
constexpr std::string_view recovery_salt = "lanterns chimneys";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The words of `typed`, lower-cased; invalid UTF-8 sequences are kept as they are, so they
// end up as unknown words rather than vanishing.
std::vector<std::string> lower_words(std::string_view typed) {
  std::vector<std::string> words;
  std::string current;
  const auto* p = reinterpret_cast<const std::uint8_t*>(typed.data());
  const auto* end = p + typed.size();
  while (p < end) {
    utf8proc_int32_t cp;
    const auto n = utf8proc_iterate(p, end - p, &cp);
    if (n <= 0) {
      // Takes one bad byte and tries to decode again from the next.
      current += static_cast<char>(*p++);
      continue;
    }
    p += n;
    if (unicode::is_white_space(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
      continue;
    }
    std::uint8_t buf[4];
    const auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    current.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string nfkd(const std::string& text) {
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                              static_cast<utf8proc_ssize_t>(text.size()), &out,
                              static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE));
  if (n < 0) return text;  // not UTF-8: left for the word lookup to refuse
  // Takes ownership before the string is built, so the buffer is freed even if that allocation
  // throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

[[noreturn]] void invalid(const std::string& reason) {
  throw Error::composed(fill("those words aren't a valid recovery code: {}", {reason}));
}

// BIP-39: the entropy of a mnemonic in the English list.
Bytes mnemonic_entropy(const std::string& mnemonic) {
  std::vector<std::string_view> words;
  std::string_view rest = mnemonic;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    words.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  const std::size_t count = words.size();
  if (count < 12 || count > 24 || count % 3 != 0)
    invalid(fill("mnemonic has an invalid word count: {}. Word count must be 12, 15, 18, 21, or 24",
                 {std::to_string(count)}));
  const auto& list = wordlists::bip39_english();
  std::vector<std::uint16_t> indexes;
  for (std::size_t i = 0; i < count; ++i) {
    // The binary search needs the list in byte order. A word's position, 0 to 2047, is its 11-bit
    // value.
    const auto it = std::lower_bound(list.begin(), list.end(), words[i]);
    if (it == list.end() || *it != words[i])
      invalid(fill("mnemonic contains an unknown word (word {})", {std::to_string(i + 1)}));
    indexes.push_back(static_cast<std::uint16_t>(it - list.begin()));
  }
  // 11 bits a word: the entropy, then one checksum bit for every 32 bits of it.
  const std::size_t total_bits = count * 11;
  // Twelve words give 132 bits: 4 of checksum and 128 of entropy, or 16 bytes. Twenty-four give
  // 264 bits: 8 and 256, or 32 bytes.
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bytes = (total_bits - checksum_bits) / 8;
  std::vector<bool> bits;
  for (auto index : indexes) {
    // Highest bit first, the order in which recovery_words() reads them out.
    for (int b = 10; b >= 0; --b) bits.push_back((index >> b) & 1);
  }
  Bytes entropy(entropy_bytes, 0);
  for (std::size_t i = 0; i < entropy_bytes * 8; ++i) {
    if (bits[i]) entropy[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  const auto hash = crypto::sha256(entropy);
  for (std::size_t i = 0; i < checksum_bits; ++i) {
    const bool want = (hash[i / 8] >> (7 - i % 8)) & 1;
    // Catches most wrong or swapped words that are all in the list; with twelve words the 4 bits
    // let about one in sixteen through.
    if (bits[entropy_bytes * 8 + i] != want) invalid("the mnemonic has an invalid checksum");
  }
  return entropy;
}

}  // namespace

std::string recovery_words(std::span<const std::uint8_t, 16> entropy) {
  const auto hash = crypto::sha256(entropy);
  // 128 bits of entropy and the first 4 bits of its hash make twelve 11-bit indexes.
  std::uint8_t bits[17];
  std::copy(entropy.begin(), entropy.end(), bits);
  // Only the top four bits of this byte are used: the last bit read is 11 * 11 + 10 = 131, which
  // is byte 16, shift 4.
  bits[16] = hash[0];
  const auto& list = wordlists::bip39_english();
  std::string out;
  for (int w = 0; w < 12; ++w) {
    unsigned index = 0;
    for (int b = 0; b < 11; ++b) {
      const int bit = w * 11 + b;
      index = (index << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1);
    }
    if (w > 0) out += ' ';
    out += list[index];
  }
  return out;
}

// The inverse of recovery_words(), tolerant of letter case and of extra white space between words.
Bytes parse_recovery_code(std::string_view typed) {
  std::string joined;
  for (const auto& word : lower_words(typed)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  Bytes entropy = mnemonic_entropy(nfkd(joined));
  // The longer mnemonics are valid BIP-39 but not recovery codes; fifteen words, for example, give
  // 20 bytes. Callers rely on the exact size when they take a 16-byte span.
  if (entropy.size() != 16) throw Error::literal("a recovery code is exactly 12 words");
  return entropy;
}

crypto::Secret recovery_secret(std::span<const std::uint8_t, 16> entropy) {
  return crypto::hkdf::extract(crypto::hkdf::Hash::sha256, bytes_of(recovery_salt), entropy);
}

crypto::Secret hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                           std::size_t length) {
  if (prk.size() < 32) defect("prk length");
  // HKDF numbers its blocks with one byte, so SHA-256 yields at most 255 blocks of 32 bytes.
  if (length > 255 * 32) defect("hkdf output length");
  return crypto::hkdf::expand(crypto::hkdf::Hash::sha256, prk, info, length);
}

// The info is the label followed by n in big-endian order, so n = 258 ends in the bytes 0, 0, 1,
// 2. Any change to this layout changes every key.
crypto::Secret recovery_signing_key(const crypto::Secret& secret, std::uint32_t n) {
  std::uint8_t info[11] = {'s', 'i', 'g', 'n', 'i', 'n', 'g'};
  info[7] = static_cast<std::uint8_t>(n >> 24);
  info[8] = static_cast<std::uint8_t>(n >> 16);
  info[9] = static_cast<std::uint8_t>(n >> 8);
  info[10] = static_cast<std::uint8_t>(n);
  return hkdf_expand(secret.view(), info, 32);
}

// Must stay the same hash of the public key that validate_next() takes of an entry's signer, or a
// recovery entry would never be recognised.
Digest recovery_commitment(const crypto::Secret& secret, std::uint32_t n) {
  const auto pub = crypto::ed25519::public_key(recovery_signing_key(secret, n));
  return crypto::sha256(pub);
}

crypto::Secret recovery_secret_of(std::string_view typed) {
  Bytes entropy = parse_recovery_code(typed);
  crypto::Secret secret = recovery_secret(std::span<const std::uint8_t, 16>(entropy.data(), 16));
  // The secret is already derived, so the entropy behind it needn't linger in freed memory.
  crypto::wipe(entropy.data(), entropy.size());
  return secret;
}

// Finds the n whose key the chain now expects, or nothing when the commitment comes from another
// code.
std::optional<std::uint32_t> recovery_generation(const crypto::Secret& secret,
                                                 const ChainState& state) {
  // `recoveries + 1` would wrap to zero below.
  if (state.recoveries == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Numbers start at 1. After two recoveries 1, 2 and 3 are tried, so a code that was introduced
  // later and has a lower n is found as well.
  for (std::uint32_t n = 1; n <= state.recoveries + 1; ++n)
    if (recovery_commitment(secret, n) == state.recovery) return n;
  return std::nullopt;
}

}  // namespace corvane::identity
