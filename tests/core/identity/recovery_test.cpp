#include "core/identity/recovery.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "tests/support/vectors.h"

namespace corvane::identity {
namespace {

std::span<const std::uint8_t, 16> sixteen(const Bytes& b) {
  return std::span<const std::uint8_t, 16>(b.data(), 16);
}

std::string parse_error(std::string_view typed) {
  try {
    parse_recovery_code(typed);
  } catch (const Error& e) {
    return e.message();
  }
  return "(parsed)";
}

TEST(RecoveryCode, Bip39EnglishVectors) {
  const auto file = nlohmann::json::parse(test::read_vector_file("wordlists/bip39-vectors.json"));
  int twelve = 0, longer = 0;
  for (const auto& v : file["english"]) {
    const Bytes entropy = test::from_hex(v[0].get<std::string>());
    const std::string words = v[1];
    SCOPED_TRACE(words);
    if (entropy.size() == 16) {
      EXPECT_EQ(recovery_words(sixteen(entropy)), words);
      EXPECT_EQ(parse_recovery_code(words), entropy);
      ++twelve;
    } else {
      // Valid mnemonics, but not of a recovery code's length.
      EXPECT_EQ(parse_error(words), "a recovery code is exactly 12 words");
      ++longer;
    }
  }
  EXPECT_EQ(twelve, 8);
  EXPECT_EQ(longer, 16);
}

TEST(RecoveryCode, TypedTextIsForgivingAboutSpaceAndCase) {
  const Bytes zero(16, 0);
  const std::string words = recovery_words(sixteen(zero));
  EXPECT_EQ(words,
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
            "abandon about");
  for (const char* typed : {
           "  ABANDON abandon\tabandon\nabandon  abandon abandon abandon abandon abandon abandon "
           "abandon About \r\n",
           "abandon\u00a0abandon\u3000abandon abandon abandon abandon abandon abandon abandon "
           "abandon abandon about",
       }) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(parse_recovery_code(typed), zero);
  }
}

TEST(RecoveryCode, RefusalsNameTheReasonNotTheWords) {
  const std::string prefix = "those words aren't a valid recovery code: ";
  struct Case {
    const char* name;
    std::string typed;
    std::string message;
  };
  const Case cases[] = {
      {"eleven words",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       prefix + "mnemonic has an invalid word count: 11. Word count must be 12, 15, 18, 21, or 24"},
      {"nothing", "   ",
       prefix + "mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
      {"a misspelt word",
       "abandon abandn abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       prefix + "mnemonic contains an unknown word (word 2)"},
      {"wrong order",
       "about abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon",
       prefix + "the mnemonic has an invalid checksum"},
      {"last word changed",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon",
       prefix + "the mnemonic has an invalid checksum"},
      {"not UTF-8",
       "abandon \xff abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       prefix + "mnemonic contains an unknown word (word 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.typed), c.message);
  }
}

TEST(RecoveryCode, RoundTripsRandomEntropy) {
  for (int i = 0; i < 50; ++i) {
    Bytes entropy(16);
    for (auto& b : entropy) b = static_cast<std::uint8_t>(std::rand());
    EXPECT_EQ(parse_recovery_code(recovery_words(sixteen(entropy))), entropy);
  }
}

TEST(RecoveryKeys, DeriveFromTheSecretByGeneration) {
  const Bytes entropy(16, 0);
  const crypto::Secret secret = recovery_secret(sixteen(entropy));
  ASSERT_EQ(secret.size(), 32u);
  // HKDF-Extract with the fixed salt is HMAC-SHA256(salt, ikm).
  const std::string_view salt_text = "lanterns chimneys";
  const Bytes salt(salt_text.begin(), salt_text.end());
  EXPECT_EQ(test::to_hex(secret.view()),
            test::to_hex(crypto::hkdf::hmac(crypto::hkdf::Hash::sha256, salt, entropy)));

  const crypto::Secret k1 = recovery_signing_key(secret, 1);
  const crypto::Secret k2 = recovery_signing_key(secret, 2);
  EXPECT_EQ(k1.size(), 32u);
  EXPECT_FALSE(k1 == k2);
  EXPECT_TRUE(k1 == recovery_signing_key(secret, 1));
  const Digest c1 = recovery_commitment(secret, 1);
  EXPECT_NE(c1, recovery_commitment(secret, 2));
  EXPECT_EQ(c1, crypto::sha256(crypto::ed25519::public_key(k1)));
  // Generation n is HKDF-Expand with info "signing" and n as four big-endian bytes.
  const Bytes info = {'s', 'i', 'g', 'n', 'i', 'n', 'g', 0, 0, 1, 0};
  EXPECT_TRUE(hkdf_expand(secret.view(), info, 32) == recovery_signing_key(secret, 256));
}

TEST(RecoveryKeys, TheGenerationIsFoundUpToOnePastTheRecoveriesSoFar) {
  const crypto::Secret secret = recovery_secret(sixteen(Bytes(16, 7)));
  const crypto::Secret other = recovery_secret(sixteen(Bytes(16, 8)));
  struct Case {
    const char* what;
    std::uint32_t committed;  // the generation whose commitment the chain holds
    const crypto::Secret* of;
    std::uint32_t recoveries;
    std::optional<std::uint32_t> found;
  };
  const Case cases[] = {
      {"a new account", 1, &secret, 0, 1},
      {"after two recoveries", 3, &secret, 2, 3},
      {"one generation further than the count allows", 4, &secret, 2, std::nullopt},
      {"another code", 1, &other, 0, std::nullopt},
      {"a count with no successor", 1, &secret, std::numeric_limits<std::uint32_t>::max(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    ChainState state;
    state.recovery = recovery_commitment(*c.of, c.committed);
    state.recoveries = c.recoveries;
    EXPECT_EQ(recovery_generation(secret, state), c.found) << c.what;
  }
}

TEST(RecoveryKeys, BadLengthsAreDefects) {
  EXPECT_THROW(hkdf_expand(Bytes(31, 1), {}, 32), Defect);
  EXPECT_THROW(hkdf_expand(Bytes(32, 1), {}, 8161), Defect);
  EXPECT_EQ(hkdf_expand(Bytes(32, 1), {}, 8160).size(), 8160u);
}

}  // namespace
}  // namespace corvane::identity
