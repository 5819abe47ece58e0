// Unpadded base64url (RFC 4648 section 5), strict on decoding: no padding, no stray length,
// no non-zero bits after the last byte, so every byte string has exactly one text.
#include <array>

#include "core/json/json.h"

namespace corvane::json {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto table = make_table();

struct DecodeFault {
  const char* what;
  std::size_t at;
};

// Decodes into `out`; gives the defect when the text is not valid.
std::optional<DecodeFault> decode(std::string_view text, Bytes& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (table[static_cast<unsigned char>(text[i])] < 0) return DecodeFault{"invalid symbol", i};
  }
  if (text.size() % 4 == 1) return DecodeFault{"invalid length", text.size()};
  out.clear();
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    acc = (acc << 6) | static_cast<std::uint32_t>(table[c]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0)
    return DecodeFault{"non-zero trailing bits", text.size() - 1};
  return std::nullopt;
}

}  // namespace

void append_base64url(std::span<const std::uint8_t> bytes, std::string& out) {
  // Sized once and filled through a pointer: this runs for every blob of every saved file.
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() * 4 + 2) / 3);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *p++ = alphabet[n >> 18];
    *p++ = alphabet[(n >> 12) & 63];
    *p++ = alphabet[(n >> 6) & 63];
    *p++ = alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = bytes[i] << 16;
    *p++ = alphabet[n >> 18];
    *p++ = alphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    *p++ = alphabet[n >> 18];
    *p++ = alphabet[(n >> 12) & 63];
    *p++ = alphabet[(n >> 6) & 63];
  }
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64url(bytes, out);
  return out;
}

Bytes from_base64url(std::string_view text) {
  Bytes out;
  if (auto fault = decode(text, out))
    throw Error::composed(
        fill("bad base64url: {} at {}", {fault->what, std::to_string(fault->at)}));
  return out;
}

std::optional<Bytes> try_base64url(std::string_view text) {
  Bytes out;
  if (decode(text, out)) return std::nullopt;
  return out;
}

}  // namespace corvane::json
