#include "mls/codec.h"

namespace mls {

void Writer::u16(std::uint16_t v) {
  u8(static_cast<std::uint8_t>(v >> 8));
  u8(static_cast<std::uint8_t>(v));
}

void Writer::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  u16(static_cast<std::uint16_t>(v));
}

void Writer::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

void Writer::varint(std::uint64_t v) {
  if (v < (1u << 6)) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 14)) {
    u16(static_cast<std::uint16_t>(0x4000 | v));
  } else if (v < (1u << 30)) {
    u32(static_cast<std::uint32_t>(0x80000000u | v));
  } else {
    throw std::length_error("mls: vector too long");
  }
}

void Writer::opaque(std::span<const std::uint8_t> bytes) {
  varint(bytes.size());
  raw(bytes);
}

std::span<const std::uint8_t> Reader::take(std::size_t n) {
  if (n > data_.size()) throw DecodeError("mls: truncated data");
  auto out = data_.first(n);
  data_ = data_.subspan(n);
  return out;
}

std::uint8_t Reader::u8() { return take(1)[0]; }

std::uint16_t Reader::u16() {
  auto b = take(2);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t Reader::u32() {
  auto b = take(4);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

std::uint64_t Reader::u64() {
  const std::uint64_t high = u32();
  return (high << 32) | u32();
}

bool Reader::boolean() {
  const auto v = u8();
  if (v > 1) throw DecodeError("mls: a boolean that isn't 0 or 1");
  return v == 1;
}

Bytes Reader::raw(std::size_t n) {
  auto b = take(n);
  return Bytes(b.begin(), b.end());
}

// Unlike QUIC's varint, RFC 9420 section 2.1.2 requires the minimal encoding and has a decoder
// treat a value using more bits than necessary as malformed.
std::uint64_t Reader::varint() {
  if (data_.empty()) throw DecodeError("mls: truncated data");
  const std::uint8_t prefix = data_[0] >> 6;
  std::uint64_t v = 0;
  switch (prefix) {
    case 0:
      return u8();
    case 1:
      v = u16() & 0x3fff;
      if (v < (1u << 6)) throw DecodeError("mls: a length that isn't minimally encoded");
      return v;
    case 2:
      v = u32() & 0x3fffffffu;
      if (v < (1u << 14)) throw DecodeError("mls: a length that isn't minimally encoded");
      return v;
    default:
      throw DecodeError("mls: a length with the reserved prefix");
  }
}

Bytes Reader::opaque() { return raw(static_cast<std::size_t>(varint())); }

Reader Reader::vector() {
  const auto n = varint();
  return Reader(take(static_cast<std::size_t>(n)));
}

void Reader::finish() const {
  if (!data_.empty()) throw DecodeError("mls: data left over after a value");
}

}  // namespace mls
