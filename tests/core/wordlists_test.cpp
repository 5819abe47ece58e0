#include "core/wordlists.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "tests/support/vectors.h"

namespace corvane::wordlists {
namespace {

TEST(Wordlists, EmbeddedListsAreThePublishedFiles) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t bytes;
    const char* sha256;
    std::size_t words;
    std::string_view first, last;
  };
  const Case cases[] = {
      {"bip39 english", bip39_english_text(), 13116,
       "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda", 2048, "abandon", "zoo"},
      {"eff large", eff_large_text(), 108800,
       "addd35536511597a02fa0a9ff1e5284677b8883b83e986e43f15a3db996b903e", 7776, "abacus", "zoom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_EQ(test::to_hex(crypto::sha256(c.text)), c.sha256);
  }
  EXPECT_EQ(bip39_english().size(), 2048u);
  EXPECT_EQ(bip39_english().front(), "abandon");
  EXPECT_EQ(bip39_english().back(), "zoo");
  EXPECT_TRUE(std::is_sorted(bip39_english().begin(), bip39_english().end()));
  EXPECT_EQ(eff_large().size(), 7776u);
  EXPECT_EQ(eff_large().front(), "abacus");
  EXPECT_EQ(eff_large().back(), "zoom");
}

}  // namespace
}  // namespace corvane::wordlists
