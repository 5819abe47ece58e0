#include "sframe/header.h"

#include <gtest/gtest.h>

#include <string>

#include "vectors.h"

namespace sframe {
namespace {

using test::error_of;
using test::from_hex;

// Every published header, both ways: the encoder writes exactly the vector's bytes and the
// parser reads them back as the whole header, also when the payload follows.
TEST(SframeHeader, PublishedEncodingsBothWays) {
  const auto doc = test::load_vectors();
  int tested = 0;
  for (const auto& v : doc.at("header")) {
    const Header h{v.at("kid").get<std::uint64_t>(), v.at("ctr").get<std::uint64_t>()};
    const Bytes encoded = from_hex(v.at("encoded"));
    SCOPED_TRACE("kid " + std::to_string(h.kid) + " ctr " + std::to_string(h.ctr));
    EXPECT_EQ(encode_header(h), encoded);
    Bytes frame = encoded;
    frame.insert(frame.end(), {0xde, 0xad});
    const ParsedHeader parsed = parse_header(frame);
    EXPECT_EQ(parsed.header, h);
    EXPECT_EQ(parsed.size, encoded.size());
    ++tested;
  }
  EXPECT_EQ(tested, 289);
}

// A frame that ends inside its header, whichever byte it ends before, is refused.
TEST(SframeHeader, EveryTruncationRefused) {
  const Bytes full = encode_header({0x0102030405060708, 0xfffffffffffffff0});
  ASSERT_EQ(full.size(), max_header_size);
  EXPECT_EQ(error_of([&] { parse_header({}); }), "empty frame");
  for (std::size_t n = 1; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(error_of([&] { parse_header(std::span(full).first(n)); }), "truncated header");
  }
}

TEST(SframeHeader, LongerFormsRefused) {
  struct Case {
    const char* name;
    const char* hex;
    const char* error;
  };
  const Case cases[] = {
      {"kid 5 in a byte of its own", "8005", "kid not in its shortest form"},
      {"kid 7 in a byte of its own", "8007", "kid not in its shortest form"},
      {"kid 255 in two bytes", "9000ff", "kid not in its shortest form"},
      {"kid with a leading zero byte of eight", "f00000000000000001",
       "kid not in its shortest form"},
      {"ctr 0 in a byte of its own", "0800", "ctr not in its shortest form"},
      {"ctr 256 in three bytes", "0a000100", "ctr not in its shortest form"},
      {"kid fine, ctr too long", "89080008", "ctr not in its shortest form"},
      {"smallest extended kid and ctr", "880808", ""},
      {"largest short kid and ctr", "77", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { parse_header(from_hex(c.hex)); }), c.error);
  }
}

}  // namespace
}  // namespace sframe
