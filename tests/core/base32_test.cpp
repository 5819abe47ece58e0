#include "core/base32.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::base32 {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// RFC 4648's own examples, without their padding.
TEST(Base32, TheRfcExamplesInBothCasesAndBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, coded] : cases) {
    const Bytes b = bytes_of(plain);
    EXPECT_EQ(encode(b, Case::upper), coded) << plain;
    std::string lower = coded;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(encode(b, Case::lower), lower) << plain;
    EXPECT_EQ(decode_upper(coded), b) << coded;
  }
}

TEST(Base32, TextNoEncoderWritesIsRefused) {
  for (const char* text : {"M",            // a length no byte count gives
                           "MZX",          // nor this
                           "MZXW6Y",       // nor this
                           "MZ",           // "f" with a stray bit in the unused tail
                           "my",           // lower case
                           "MY=",          // padding
                           "M1", "M8"}) {  // outside the alphabet
    EXPECT_EQ(decode_upper(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace corvane::base32
