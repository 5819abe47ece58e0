// Reading and ordering release versions.
#include "shell/updates/version.h"

#include <gtest/gtest.h>

namespace corvane::shell::updates {
namespace {

// Parsing has no failure result: a piece that can't be read counts as 0. Only a small "v" is
// skipped, even twice, so "V1.0" has the unreadable piece "V1" and gives 0.0.0.
TEST(Versions, Parsing) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    // None means there was no hyphen. "1.2.3-" has one with nothing after it, which gives a list
    // of one empty piece instead.
    std::optional<std::vector<std::string>> pre;
  };
  // The first hyphen starts the pre-release and later ones belong to it: "1.2.3-rc-1" keeps "rc-1"
  // whole, while "1.-2.3" is cut after "1.", leaving "2" and "3" as pre-release pieces.
  const std::vector<Case> cases = {
      {"0.1.1-rc.6", 0, 1, 1, std::vector<std::string>{"rc", "6"}},
      {"  vv1.2.3  ", 1, 2, 3, std::nullopt},
      {"V1.0", 0, 0, 0, std::nullopt},
      {"1.2.3+7", 1, 2, 3, std::nullopt},
      {"1.2.3-beta+exp.sha", 1, 2, 3, std::vector<std::string>{"beta"}},
      {"1.2.3.9", 1, 2, 3, std::nullopt},
      {"1.x", 1, 0, 0, std::nullopt},
      {"1", 1, 0, 0, std::nullopt},
      {"", 0, 0, 0, std::nullopt},
      {"1.2.3-", 1, 2, 3, std::vector<std::string>{""}},
      {"1.2.3-a..b", 1, 2, 3, std::vector<std::string>{"a", "", "b"}},
      {"1.2.3-rc-1", 1, 2, 3, std::vector<std::string>{"rc-1"}},
      // Beyond 64 bits, or with a sign, a piece reads as 0.
      {"18446744073709551615.18446744073709551616.+1", 18446744073709551615u, 0, 0, std::nullopt},
      {"1.-2.3", 1, 0, 0, std::vector<std::string>{"2", "3"}},
  };
  for (const Case& c : cases) {
    const ParsedVersion v = parse_version(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_EQ(v.pre_release, c.pre) << c.text;
  }
}

TEST(Versions, Ordering) {
  // Each pair: the first is newer than the second.
  const std::vector<std::pair<std::string, std::string>> newer = {
      {"0.1.1", "0.1.1-rc.6"},
      {"0.1.1-rc.10", "0.1.1-rc.9"},
      {"0.1.1-rc.6", "0.1.1-beta.9"},
      {"0.1.1-rc.1", "0.1.1-rc"},
      {"0.1.1-alpha", "0.1.1-1"},
      {"0.1.2-rc.1", "0.1.1"},
      {"1.0.0", "0.99.99"},
      {"0.2.0", "0.1.10"},
      {"0.1.10", "0.1.9"},
      {"1.0.0-rcb", "1.0.0-rc"},
      {"1.0.0-rc.a", "1.0.0-rc.18446744073709551615"},
      // Too big to be a number: a text, above every number.
      {"1.0.0-18446744073709551616", "1.0.0-18446744073709551615"},
      {"1.0.0-a", "1.0.0-"},
  };
  // Checking both directions shows the order is strict. Pieces made of digits compare as numbers,
  // so rc.10 is above rc.9, though as text "10" would sort first. A text is above a number, and a
  // longer list is above its own beginning.
  for (const auto& [a, b] : newer) {
    EXPECT_TRUE(compare_versions(a, b)) << a << " should be newer than " << b;
    EXPECT_FALSE(compare_versions(b, a)) << b << " shouldn't be newer than " << a;
    EXPECT_FALSE(same_version(a, b)) << a << " and " << b;
  }
  // Neither of these is newer, so an update between them would be no step forward. "rc.01" equals
  // "rc.1" because both pieces have the value 1, and what follows "+" or a third number takes no
  // part.
  const std::vector<std::pair<std::string, std::string>> equal = {
      {"v1.2", "1.2.0"}, {"1.2.3+7", "1.2.3"}, {"1.2.3.9", "1.2.3"}, {"1.x", "1.0"},
      {"V1.0", "0.0.0"}, {"", "0.0.0"},        {" 1.0 ", "1.0.0"},   {"1.0-rc.01", "1.0-rc.1"},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_FALSE(compare_versions(a, b)) << a << " vs " << b;
    EXPECT_FALSE(compare_versions(b, a)) << b << " vs " << a;
    EXPECT_TRUE(same_version(a, b)) << a << " and " << b;
  }
}

}  // namespace
}  // namespace corvane::shell::updates
