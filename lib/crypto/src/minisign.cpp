#include "crypto/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "crypto/hash.h"

namespace crypto::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

using Bytes = std::vector<std::uint8_t>;

// The lines of the text without their "\n" or "\r\n"; empty lines at the end are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with padding, nothing else on the line; none when it isn't that.
std::optional<Bytes> from_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i)
    if (!is_base64_char(text[i])) return std::nullopt;
  Bytes out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

Bytes line_bytes(std::string_view line, std::string_view what, std::size_t size) {
  std::optional<Bytes> bytes = from_base64(line);
  if (!bytes) throw FormatError(std::string(what) + " isn't base64");
  if (bytes->size() != size)
    throw FormatError(std::string(what) + " holds " + std::to_string(bytes->size()) +
                      " bytes, not " + std::to_string(size));
  return *bytes;
}

void check_untrusted_comment(std::string_view line) {
  if (!line.starts_with(untrusted_prefix))
    throw FormatError("the first line isn't an untrusted comment");
}

template <std::size_t N>
std::array<std::uint8_t, N> take(const Bytes& bytes, std::size_t from) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), N, out.begin());
  return out;
}

}  // namespace

PublicKey read_public_key(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 2) throw FormatError("a public key is two lines");
  check_untrusted_comment(lines[0]);
  const Bytes bytes = line_bytes(lines[1], "the key line", 2 + 8 + 32);
  if (bytes[0] != 'E' || bytes[1] != 'd') throw FormatError("the key isn't an Ed25519 key");
  return PublicKey{take<8>(bytes, 2), take<32>(bytes, 10)};
}

Signature read_signature(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4) throw FormatError("a signature is four lines");
  check_untrusted_comment(lines[0]);
  const Bytes bytes = line_bytes(lines[1], "the signature line", 2 + 8 + 64);
  Signature out;
  if (bytes[0] == 'E' && bytes[1] == 'D')
    out.algorithm = Algorithm::prehashed;
  else if (bytes[0] == 'E' && bytes[1] == 'd')
    out.algorithm = Algorithm::legacy;
  else
    throw FormatError("the signature's algorithm isn't Ed25519");
  out.key_id = take<8>(bytes, 2);
  out.signature = take<64>(bytes, 10);
  if (!lines[2].starts_with(trusted_prefix))
    throw FormatError("the third line isn't a trusted comment");
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  out.global_signature = take<64>(line_bytes(lines[3], "the global signature", 64), 0);
  return out;
}

bool verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  // The legacy form signs the data itself; a verifier that took it as well would let any
  // signature be offered in the older form.
  if (signature.algorithm != Algorithm::prehashed) return false;
  if (signature.key_id != key.key_id) return false;
  const Digest64 digest = blake2b512(data);
  if (!ed25519::verify(key.key, digest, signature.signature)) return false;
  // The trusted comment is covered only by the global signature; without checking it a
  // comment (a file name, a version) could be swapped under a valid signature.
  Bytes global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return ed25519::verify(key.key, global, signature.global_signature);
}

}  // namespace crypto::minisign
