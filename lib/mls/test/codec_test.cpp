// The codec's strictness: the varint length prefix of RFC 9420 section 2.1.2 (minimal encodings
// only, the 0b11 prefix reserved), truncation, trailing data and boolean values.
#include <gtest/gtest.h>

#include <string>

#include "helpers.h"
#include "mls/codec.h"

namespace mls {
namespace {

using testing::from_hex;

std::uint64_t read_varint(const Bytes& data) {
  return decode_all<std::uint64_t>(data, [](Reader& r) { return r.varint(); });
}

TEST(Varint, EncodesEachWidthAtItsBoundaries) {
  const struct {
    std::uint64_t value;
    const char* encoding;
  } cases[] = {
      {0, "00"},       {63, "3f"},          {64, "4040"},
      {16383, "7fff"}, {16384, "80004000"}, {(1u << 30) - 1, "bfffffff"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.varint(c.value);
    EXPECT_EQ(w.bytes(), from_hex(c.encoding)) << c.value;
    EXPECT_EQ(read_varint(from_hex(c.encoding)), c.value) << c.encoding;
  }
}

TEST(Varint, RefusesValuesAboveThirtyBits) {
  Writer w;
  EXPECT_THROW(w.varint(1u << 30), std::length_error);
}

TEST(Varint, RefusesMalformedPrefixes) {
  const struct {
    const char* encoding;
    const char* why;
  } cases[] = {
      {"4000", "0 in two bytes"},
      {"403f", "63 in two bytes"},
      {"80000000", "0 in four bytes"},
      {"80003fff", "16383 in four bytes"},
      {"c0", "the reserved 0b11 prefix"},
      {"c000000000000001", "the 0b11 prefix as an eight-byte QUIC varint"},
      {"", "nothing at all"},
      {"40", "a two-byte prefix cut short"},
      {"800040", "a four-byte prefix cut short"},
      {"0000", "a byte left over"},
  };
  for (const auto& c : cases) EXPECT_THROW(read_varint(from_hex(c.encoding)), DecodeError) << c.why;
}

TEST(Reader, RefusesTruncationAndTrailingData) {
  const auto read_opaque = [](const Bytes& data) {
    return decode_all<Bytes>(data, [](Reader& r) { return r.opaque(); });
  };
  EXPECT_EQ(read_opaque(from_hex("02aabb")), from_hex("aabb"));
  EXPECT_THROW(read_opaque(from_hex("03aabb")), DecodeError) << "body shorter than its length";
  EXPECT_THROW(read_opaque(from_hex("02aabbcc")), DecodeError) << "a byte after the value";

  const auto read_u32 = [](const Bytes& data) {
    return decode_all<std::uint32_t>(data, [](Reader& r) { return r.u32(); });
  };
  EXPECT_EQ(read_u32(from_hex("01020304")), 0x01020304u);
  EXPECT_THROW(read_u32(from_hex("010203")), DecodeError);
}

TEST(Reader, VectorReaderStaysInsideItsVector) {
  // A vector of two u8 elements, then one more byte outside it.
  const Bytes data = from_hex("020102ff");
  Reader r(data);
  std::vector<std::uint8_t> elements;
  r.each([&](Reader& inner) { elements.push_back(inner.u8()); });
  EXPECT_EQ(elements, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(r.u8(), 0xff);
  r.finish();

  // An element that reads past the vector's end must fail, not borrow the outer bytes.
  const Bytes short_data = from_hex("0101ff");
  Reader short_vector(short_data);
  EXPECT_THROW(short_vector.each([](Reader& inner) { inner.u16(); }), DecodeError);
}

TEST(Reader, BooleansAndPresenceFlagsAreZeroOrOne) {
  const struct {
    std::uint8_t byte;
    bool valid;
    bool value;
  } cases[] = {{0, true, false}, {1, true, true}, {2, false, false}, {0xff, false, false}};
  for (const auto& c : cases) {
    const Bytes data{c.byte};
    if (c.valid) {
      EXPECT_EQ(Reader(data).boolean(), c.value) << int(c.byte);
      EXPECT_EQ(Reader(data).present(), c.value) << int(c.byte);
    } else {
      EXPECT_THROW(Reader(data).boolean(), DecodeError) << int(c.byte);
      EXPECT_THROW(Reader(data).present(), DecodeError) << int(c.byte);
    }
  }
}

}  // namespace
}  // namespace mls
