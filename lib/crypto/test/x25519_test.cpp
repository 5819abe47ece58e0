// X25519 through OpenSSL against RFC 7748 and the Wycheproof vectors.
#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include <string>

#include "vectors.h"

namespace crypto::x25519 {
namespace {

using crypto::test::from_hex;
using crypto::test::load_vectors;

std::span<const std::uint8_t, 32> as32(const Bytes& b) {
  if (b.size() != 32) throw std::invalid_argument("expected 32 bytes");
  return std::span<const std::uint8_t, 32>(b.data(), 32);
}

Bytes bytes_of(const std::array<std::uint8_t, 32>& a) { return Bytes(a.begin(), a.end()); }

// RFC 7748 §6.1.
TEST(X25519, Rfc7748DiffieHellman) {
  const Bytes alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes alice_pub =
      from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bob_pub =
      from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Bytes shared_key =
      from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(bytes_of(public_key(as32(alice))), alice_pub);
  EXPECT_EQ(bytes_of(public_key(as32(bob))), bob_pub);
  const auto ab = shared(as32(alice), as32(bob_pub));
  const auto ba = shared(as32(bob), as32(alice_pub));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(bytes_of(*ab), shared_key);
  EXPECT_EQ(bytes_of(*ba), shared_key);
}

// Valid and "acceptable" cases (twist points, non-canonical u, edge cases) must give the listed
// value; the cases whose result is all zero (low-order points) must be refused.
TEST(X25519, Wycheproof) {
  const auto file = load_vectors("misc/wycheproof/x25519_test.json");
  const Bytes zero(32, 0);
  int cases = 0, refused = 0;
  for (const auto& g : file["testGroups"]) {
    ASSERT_EQ(g["curve"], "curve25519");
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      ++cases;
      ASSERT_NE(t["result"], "invalid");
      const Bytes priv = from_hex(t["private"]), pub = from_hex(t["public"]);
      const Bytes expected = from_hex(t["shared"]);
      const auto got = shared(as32(priv), as32(pub));
      if (expected == zero) {
        EXPECT_FALSE(got.has_value());
        ++refused;
        continue;
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(bytes_of(*got), expected);
    }
  }
  EXPECT_EQ(cases, 518);
  EXPECT_EQ(refused, 31);
}

}  // namespace
}  // namespace crypto::x25519
