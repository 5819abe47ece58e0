/*
 * Checks both sides of comparing a confirmation code: how a code is made from five bytes, and how
 * a typed one is brought to a form that can be compared. The two meet in the last test, where each
 * generated code must come through normalisation with only its dash lost.
 */
#include "core/client/devices/codes.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <string>

namespace corvane::client::devices {
namespace {

TEST(NormalizeCode, CaseBlanksDashesAndLookAlikes) {
  const struct {
    std::string_view typed, normal;
  } cases[] = {
      {"ABCD-EFGH", "ABCDEFGH"},
      {"abcd-efgh", "ABCDEFGH"},
      {"abcd efgh", "ABCDEFGH"},
      {"  AB CD\t-\nEF GH ", "ABCDEFGH"},
      {"i l o", "110"},
      {"I-L-O", "110"},
      {"oil1-0LIO", "01110110"},
      {"u", "U"},  // not in the alphabet, but kept: a wrong code must stay wrong
      {"AB\xC3\xA9"
       "CD",
       "ABCD"},  // non-ASCII dropped
      {"a.b_c/d", "ABCD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_code(c.typed), c.normal) << c.typed;
}

// A code typed the way a person might compares equal to the one shown.
TEST(NormalizeCode, TypedFormsOfAShownCodeCompareEqual) {
  // Both sides are normalised, since the shown text here has look-alikes itself: O becomes 0 and L
  // becomes 1, giving 1001QRST.
  const std::string shown = "1O0L-QRST";
  for (const std::string_view typed : {"1O0L-QRST", "1o0l qrst", "IOOL QRST", "lo0i-qrst"})
    EXPECT_EQ(normalize_code(typed), normalize_code(shown)) << typed;
  EXPECT_NE(normalize_code("1O0L-QRSU"), normalize_code(shown));
}

// The 40 bits are cut into eight groups of five from the top. 0x0123456789 gives 0, 4, 17, 20, 10,
// 25, 28, 9, which reads 04HM-ASW9.
TEST(ConfirmationCode, FortyBitsBigEndianInCrockfordCharacters) {
  const struct {
    std::array<std::uint8_t, 5> bytes;
    std::string_view code;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00, 0x00}, "0000-0000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff}, "ZZZZ-ZZZZ"},
      {{0x01, 0x23, 0x45, 0x67, 0x89}, "04HM-ASW9"},
      {{0x84, 0x21, 0x08, 0x42, 0x10}, "GGGG-GGGG"},  // 10000 in every character
      {{0x00, 0x00, 0x00, 0x00, 0x1f}, "0000-000Z"},
      {{0xf8, 0x00, 0x00, 0x00, 0x00}, "Z000-0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(confirmation_code_from(c.bytes), c.code) << c.code;
}

TEST(ConfirmationCode, EveryCodeIsEightCrockfordCharactersAroundOneDash) {
  // The ranges leave out I, L, O and U.
  static const std::regex shape("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string code = confirmation_code();
    EXPECT_TRUE(std::regex_match(code, shape)) << code;
    // Shown codes survive normalisation unchanged apart from the dash.
    EXPECT_EQ(normalize_code(code), code.substr(0, 4) + code.substr(5)) << code;
    seen.insert(code);
  }
  // Up to nine repeats pass, though with 40 random bits even one in 500 draws is very unlikely.
  EXPECT_GT(seen.size(), 490u) << "codes repeat: the random source isn't used";
}

}  // namespace
}  // namespace corvane::client::devices
