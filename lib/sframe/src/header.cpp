#include "sframe/header.h"

#include <string>

namespace sframe {
namespace {

// The bytes a value takes after the config byte: none below 8, else its shortest big-endian
// form.
std::size_t extension_size(std::uint64_t value) {
  if (value < 8) return 0;
  std::size_t n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  return n;
}

// The three bits of K or C and the flag above them.
std::uint8_t nibble(std::uint64_t value) {
  const std::size_t n = extension_size(value);
  return n == 0 ? static_cast<std::uint8_t>(value) : static_cast<std::uint8_t>(0x08 | (n - 1));
}

void append_big_endian(std::uint64_t value, std::size_t n, Bytes& out) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// One field of the header: `bits` is its nibble of the config byte, `at` the first byte after
// what was read so far.
std::uint64_t read_field(std::uint8_t bits, std::span<const std::uint8_t> frame, std::size_t& at,
                         const char* name) {
  if ((bits & 0x08) == 0) return bits & 0x07;
  const std::size_t n = (bits & 0x07) + 1u;
  if (frame.size() - at < n) throw Error("truncated header");
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | frame[at + i];
  at += n;
  if (extension_size(value) != n) throw Error(std::string(name) + " not in its shortest form");
  return value;
}

}  // namespace

Bytes encode_header(const Header& header) {
  Bytes out;
  out.reserve(max_header_size);
  out.push_back(static_cast<std::uint8_t>(nibble(header.kid) << 4 | nibble(header.ctr)));
  append_big_endian(header.kid, extension_size(header.kid), out);
  append_big_endian(header.ctr, extension_size(header.ctr), out);
  return out;
}

ParsedHeader parse_header(std::span<const std::uint8_t> frame) {
  if (frame.empty()) throw Error("empty frame");
  const std::uint8_t config = frame[0];
  std::size_t at = 1;
  ParsedHeader parsed;
  parsed.header.kid = read_field(config >> 4, frame, at, "kid");
  parsed.header.ctr = read_field(config & 0x0f, frame, at, "ctr");
  parsed.size = at;
  return parsed;
}

}  // namespace sframe
