// What the vectors leave out: suite 0x004F (X-Wing), which no published vector covers, and the
// refusals of the labelled operations (a wrong label, context or key must not decrypt or verify).
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "helpers.h"
#include "mls/suite.h"

namespace mls {
namespace {

using testing::bytes;
using testing::seeded;

class Suites : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(Suites, EncryptWithLabelOpensOnlyUnderTheSameLabelContextAndKey) {
  const auto& suite = CipherSuite::get(GetParam());
  auto random = seeded(1);
  const auto key = suite.hpke_key_pair(random);
  const auto other_key = suite.hpke_key_pair(random);
  const Bytes context = bytes("group context");
  const Bytes plaintext = bytes("path secret");

  const auto ct =
      suite.encrypt_with_label(key.public_key, "UpdatePathNode", context, plaintext, random);
  EXPECT_EQ(suite.decrypt_with_label(key.private_key, "UpdatePathNode", context, ct), plaintext);

  auto flipped = ct;
  flipped.ciphertext.back() ^= 1;
  auto short_enc = ct;
  short_enc.kem_output.pop_back();
  auto moved_byte = ct;  // one byte shifted from the encapsulation into the ciphertext
  moved_byte.ciphertext.insert(moved_byte.ciphertext.begin(), moved_byte.kem_output.back());
  moved_byte.kem_output.pop_back();
  const struct {
    const char* why;
    const Secret& key;
    std::string_view label;
    Bytes context;
    const HpkeCiphertext& ct;
  } refusals[] = {
      {"another label", key.private_key, "Welcome", context, ct},
      {"another context", key.private_key, "UpdatePathNode", bytes("other"), ct},
      {"another key", other_key.private_key, "UpdatePathNode", context, ct},
      {"a flipped ciphertext bit", key.private_key, "UpdatePathNode", context, flipped},
      {"a short kem output", key.private_key, "UpdatePathNode", context, short_enc},
      {"a byte moved across the split", key.private_key, "UpdatePathNode", context, moved_byte},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(suite.decrypt_with_label(r.key, r.label, r.context, r.ct), std::nullopt) << r.why;
}

TEST_P(Suites, DerivedHpkeKeysAreDeterministicAndWork) {
  const auto& suite = CipherSuite::get(GetParam());
  const Bytes ikm(32, 7);
  const auto a = suite.derive_hpke_key_pair(ikm);
  const auto b = suite.derive_hpke_key_pair(ikm);
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_EQ(a.private_key, b.private_key);
  auto random = seeded(2);
  const auto ct = suite.encrypt_with_label(a.public_key, "label", {}, bytes("x"), random);
  EXPECT_EQ(suite.decrypt_with_label(b.private_key, "label", {}, ct), bytes("x"));
}

TEST_P(Suites, SignWithLabelVerifiesOnlyUnderTheSameLabelContentAndKey) {
  const auto& suite = CipherSuite::get(GetParam());
  auto random = seeded(3);
  const auto key = suite.signature_key_pair(random);
  const auto other = suite.signature_key_pair(random);
  EXPECT_EQ(suite.signature_public_key(key.private_key), key.public_key);
  const Bytes content = bytes("leaf node tbs");
  const auto signature = suite.sign_with_label(key.private_key, "LeafNodeTBS", content);
  EXPECT_TRUE(suite.verify_with_label(key.public_key, "LeafNodeTBS", content, signature));

  auto flipped = signature;
  flipped[10] ^= 1;
  const struct {
    const char* why;
    const Bytes& public_key;
    std::string_view label;
    Bytes content;
    const Bytes& signature;
  } refusals[] = {
      {"another label", key.public_key, "KeyPackageTBS", content, signature},
      {"other content", key.public_key, "LeafNodeTBS", bytes("leaf node tbx"), signature},
      {"another key", other.public_key, "LeafNodeTBS", content, signature},
      {"a flipped signature bit", key.public_key, "LeafNodeTBS", content, flipped},
      // Without the "MLS 1.0 " prefix the plain signature of SignContent must not verify.
      {"a plain signature", key.public_key, "LeafNodeTBS", content,
       suite.sign(key.private_key, content)},
  };
  for (const auto& r : refusals)
    EXPECT_FALSE(suite.verify_with_label(r.public_key, r.label, r.content, r.signature)) << r.why;
}

INSTANTIATE_TEST_SUITE_P(Offered, Suites, ::testing::Values(suite_x25519, suite_xwing),
                         [](const auto& info) { return "suite_" + std::to_string(info.param); });

TEST(CipherSuite, XwingUsesItsOwnKem) {
  const auto& suite = CipherSuite::get(suite_xwing);
  EXPECT_EQ(suite.hpke_kem(), 0x004D);
  auto random = seeded(4);
  const auto key = suite.hpke_key_pair(random);
  EXPECT_EQ(key.public_key.size(), 1216u);
  EXPECT_EQ(suite.encrypt_with_label(key.public_key, "l", {}, {}, random).kem_output.size(), 1120u);
}

TEST(CipherSuite, OnlyTheOfferedSuitesExist) {
  for (const std::uint16_t id : {0x0000, 0x0002, 0x0003, 0x0007, 0x004D, 0xffff}) {
    EXPECT_FALSE(CipherSuite::supported(id)) << id;
    EXPECT_THROW(CipherSuite::get(id), std::invalid_argument) << id;
  }
  EXPECT_TRUE(CipherSuite::supported(suite_x25519));
  EXPECT_TRUE(CipherSuite::supported(suite_xwing));
}

}  // namespace
}  // namespace mls
