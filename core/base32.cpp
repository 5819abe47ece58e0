/*
 * Converts between bytes and base32 text through a bit accumulator, five bits to a letter, and
 * settles the leftover bits after the loop.
 */
#include "core/base32.h"

namespace corvane::base32 {

namespace {

constexpr std::string_view upper_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view lower_alphabet = "abcdefghijklmnopqrstuvwxyz234567";

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Case letters) {
  const std::string_view alphabet = letters == Case::upper ? upper_alphabet : lower_alphabet;
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // Fills the last 1 to 4 bits up with zeros on the right: the byte 0xff gives 31, then 111 as
  // 11100 (28), so "74".
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<Bytes> decode_upper(std::string_view text) {
  // These remainders leave 5, 7 or 6 bits over, so the last letter would add nothing to a byte.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
      return std::nullopt;
    default:
      break;
  }
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const auto at = upper_alphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    // At most 7 bits are waiting, so 12 hold them and the new five.
    acc = ((acc << 5) | static_cast<std::uint32_t>(at)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // "75" leaves the bits 01 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace corvane::base32
