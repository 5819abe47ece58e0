// X-Wing (draft-connolly-cfrg-xwing-kem-06) against the draft's test vectors, plus refusals
// and implicit rejection.
#include "crypto/xwing.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "crypto/hash.h"
#include "crypto/mlkem.h"
#include "vectors.h"

namespace crypto::xwing {
namespace {

using crypto::test::from_hex;
using crypto::test::load_vectors;

Bytes bytes_of(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }

TEST(XWing, DraftVectors) {
  const auto file = load_vectors("xwing/xwing-test-vectors.json");
  ASSERT_EQ(file.size(), 3u);
  int index = 0;
  for (const auto& v : file) {
    SCOPED_TRACE("vector " + std::to_string(index++));
    const Secret seed(from_hex(v["seed"]));
    const Bytes pk = from_hex(v["pk"]), eseed = from_hex(v["eseed"]), ct = from_hex(v["ct"]);
    const Bytes ss = from_hex(v["ss"]);
    ASSERT_EQ(eseed.size(), 64u);

    EXPECT_EQ(public_key_from_seed(seed), pk);
    const auto enc = encapsulate_derand(pk, std::span<const std::uint8_t, 64>(eseed.data(), 64));
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(enc->ciphertext, ct);
    EXPECT_EQ(bytes_of(enc->shared_secret), ss);
    const auto key = decapsulate(seed, ct);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(bytes_of(*key), ss);
  }
}

class XWingOwn : public ::testing::Test {
 protected:
  Secret seed =
      Secret(from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  Bytes pk = public_key_from_seed(seed);
  std::array<std::uint8_t, 64> eseed{0x42, 0x43};
};

TEST_F(XWingOwn, RoundTripWithRandomness) {
  const Secret fresh = generate_seed();
  ASSERT_EQ(fresh.size(), seed_size);
  const Bytes fresh_pk = public_key_from_seed(fresh);
  ASSERT_EQ(fresh_pk.size(), public_key_size);
  const auto enc = encapsulate(fresh_pk);
  ASSERT_TRUE(enc.has_value());
  ASSERT_EQ(enc->ciphertext.size(), ciphertext_size);
  EXPECT_EQ(*decapsulate(fresh, enc->ciphertext), enc->shared_secret);
  EXPECT_NE(*decapsulate(seed, enc->ciphertext), enc->shared_secret);  // another key
}

// A flipped bit in either half changes the secret, the same way every time, without an error.
TEST_F(XWingOwn, TamperedCiphertextIsRejectedImplicitly) {
  const auto enc = encapsulate_derand(pk, eseed);
  ASSERT_TRUE(enc.has_value());
  for (std::size_t at : {std::size_t{0}, std::size_t{1087}, std::size_t{1088}, std::size_t{1119}}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    Bytes ct = enc->ciphertext;
    ct[at] ^= 0x02;
    const auto key = decapsulate(seed, ct);
    ASSERT_TRUE(key.has_value());
    EXPECT_NE(*key, enc->shared_secret);
    EXPECT_EQ(*decapsulate(seed, ct), *key);
  }
}

TEST_F(XWingOwn, MalformedPublicKeysAreRefused) {
  EXPECT_FALSE(encapsulate_derand(Bytes(pk.begin(), pk.end() - 1), eseed).has_value());
  Bytes longer = pk;
  longer.push_back(0);
  EXPECT_FALSE(encapsulate_derand(longer, eseed).has_value());
  EXPECT_FALSE(encapsulate(Bytes{}).has_value());
  // A coefficient of pk_M equal to q fails the ML-KEM modulus check.
  Bytes overflow = pk;
  overflow[0] = 0x01;  // 3329 = 0xd01
  overflow[1] = static_cast<std::uint8_t>((overflow[1] & 0xf0) | 0x0d);
  EXPECT_FALSE(encapsulate_derand(overflow, eseed).has_value());
  EXPECT_FALSE(encapsulate(overflow).has_value());
}

// The draft's X25519 has no all-zero check: with a small-order pk_X the X25519 secret is 32
// zero bytes in the combiner, and a small-order ct_X still decapsulates to a secret.
TEST_F(XWingOwn, SmallOrderX25519PointsStillGiveASecret) {
  Bytes zero_x = pk;
  std::fill(zero_x.end() - 32, zero_x.end(), 0);
  const auto enc = encapsulate_derand(zero_x, eseed);
  ASSERT_TRUE(enc.has_value());
  const auto ml = mlkem768::encapsulate_derand(
      std::span<const std::uint8_t>(pk).first(mlkem768::encapsulation_key_size),
      std::span<const std::uint8_t, 32>(eseed.data(), 32));
  ASSERT_TRUE(ml.has_value());
  Bytes combined = bytes_of(ml->shared_secret);
  combined.resize(64, 0);                                                              // ss_X = 0
  combined.insert(combined.end(), enc->ciphertext.end() - 32, enc->ciphertext.end());  // ct_X
  combined.insert(combined.end(), 32, 0);                                              // pk_X
  for (std::uint8_t b : {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c}) combined.push_back(b);
  const Digest32 expected = sha3_256(combined);
  EXPECT_EQ(bytes_of(enc->shared_secret), Bytes(expected.begin(), expected.end()));

  const auto good = encapsulate_derand(pk, eseed);
  Bytes ct = good->ciphertext;
  std::fill(ct.end() - 32, ct.end(), 0);
  const auto key = decapsulate(seed, ct);
  ASSERT_TRUE(key.has_value());
  EXPECT_NE(*key, good->shared_secret);
}

TEST_F(XWingOwn, WrongSizesAreRefused) {
  const auto enc = encapsulate_derand(pk, eseed);
  ASSERT_TRUE(enc.has_value());
  EXPECT_FALSE(decapsulate(seed, Bytes(enc->ciphertext.begin(), enc->ciphertext.end() - 1)));
  Bytes longer = enc->ciphertext;
  longer.push_back(0);
  EXPECT_FALSE(decapsulate(seed, longer).has_value());
  const Secret short_seed(Bytes(31, 1));
  EXPECT_FALSE(decapsulate(short_seed, enc->ciphertext).has_value());
  EXPECT_THROW(public_key_from_seed(short_seed), std::invalid_argument);
}

}  // namespace
}  // namespace crypto::xwing
