#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace crypto::ed25519 {
namespace {

using test::from_hex;
using test::load_vectors;

TEST(Ed25519, Rfc8032Vectors) {
  const auto file = load_vectors("misc/ed25519-rfc8032-test-vectors.json");
  ASSERT_GE(file["vectors"].size(), 5u);
  for (const auto& v : file["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const Secret seed(from_hex(v["secret_key"]));
    const Bytes pub = from_hex(v["public_key"]);
    const Bytes msg = from_hex(v["message"]);
    const Bytes want = from_hex(v["signature"]);
    const PublicKey got_pub = public_key(seed);
    EXPECT_EQ(Bytes(got_pub.begin(), got_pub.end()), pub);
    const Signature sig = sign(seed, msg);
    EXPECT_EQ(Bytes(sig.begin(), sig.end()), want);
    EXPECT_TRUE(verify(pub, msg, sig));
    Bytes other = msg;
    other.push_back(0);
    EXPECT_FALSE(verify(pub, other, sig));
  }
}

// Every case Wycheproof marks valid must verify and every invalid one must be refused; our
// verifier is stricter than RFC 8032 only on encodings Wycheproof already calls invalid.
TEST(Ed25519, WycheproofVerification) {
  const auto file = load_vectors("misc/wycheproof/ed25519_test.json");
  int cases = 0;
  for (const auto& group : file["testGroups"]) {
    const Bytes pub = from_hex(group["publicKey"]["pk"]);
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " +
                   t["comment"].get<std::string>());
      const bool want = t["result"] == "valid";
      EXPECT_EQ(verify(pub, from_hex(t["msg"]), from_hex(t["sig"])), want);
      ++cases;
    }
  }
  EXPECT_GT(cases, 100);
}

Bytes with_y(std::uint8_t low, std::uint8_t fill, std::uint8_t top) {
  Bytes b(32, fill);
  b[0] = low;
  b[31] = top;
  return b;
}

TEST(Ed25519, SmallOrderAndCanonicalEncodings) {
  struct Case {
    const char* name;
    Bytes encoding;
    bool small;
    bool canonical;
  };
  const Case cases[] = {
      {"zero", Bytes(32, 0), true, true},
      {"one (identity)", with_y(1, 0, 0), true, true},
      {"one with the sign bit", with_y(1, 0, 0x80), true, true},
      {"p - 1", with_y(0xec, 0xff, 0x7f), true, true},
      {"p", with_y(0xed, 0xff, 0x7f), true, false},
      {"p + 1", with_y(0xee, 0xff, 0x7f), true, false},
      {"p + 2", with_y(0xef, 0xff, 0x7f), false, false},
      {"order 8", from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
       true, true},
      {"order 8, other y",
       from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), true, true},
      {"base point", from_hex("5866666666666666666666666666666666666666666666666666666666666666"),
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const std::uint8_t, 32> e(c.encoding.data(), 32);
    EXPECT_EQ(is_small_order(e), c.small);
    EXPECT_EQ(is_canonical_point(e), c.canonical);
  }
}

TEST(Ed25519, RefusesMalleatedSignatureAndIdentityKey) {
  const Secret seed = generate();
  const PublicKey pub = public_key(seed);
  const Bytes msg = {1, 2, 3};
  Signature sig = sign(seed, msg);
  ASSERT_TRUE(verify(pub, msg, sig));

  // s + L satisfies the plain equation but is not canonical.
  Signature bumped = sig;
  const Bytes l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = bumped[32 + i] + l[i] + carry;
    bumped[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(verify(pub, msg, bumped));

  // The identity as key with R = identity and s = 0 satisfies [s]B = R + [h]A for any message.
  Bytes identity = with_y(1, 0, 0);
  Bytes forged(64, 0);
  forged[0] = 1;
  EXPECT_FALSE(verify(identity, msg, forged));

  EXPECT_FALSE(verify(Bytes(31, 1), msg, sig));
  EXPECT_FALSE(verify(pub, msg, Bytes(sig.begin(), sig.begin() + 63)));
}

}  // namespace
}  // namespace crypto::ed25519
