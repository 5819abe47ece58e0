#include "crypto/hkdf.h"

#include <gtest/gtest.h>

#include <string>

#include "vectors.h"

namespace crypto::hkdf {
namespace {

using test::from_hex;
using test::load_vectors;

Bytes bytes_of(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }

// RFC 4231 test case 1: key 0x0b * 20, data "Hi There".
TEST(Hmac, Rfc4231Case1) {
  const Bytes key(20, 0x0b);
  const std::string data = "Hi There";
  const std::span<const std::uint8_t> msg(reinterpret_cast<const std::uint8_t*>(data.data()),
                                          data.size());
  EXPECT_EQ(hmac(Hash::sha256, key, msg),
            from_hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  EXPECT_EQ(hmac(Hash::sha384, key, msg),
            from_hex("afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9"
                     "076ede7f4af152e8b2fa9cb6"));
  EXPECT_EQ(hmac(Hash::sha512, key, msg),
            from_hex("87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7"
                     "d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"));
}

// RFC 5869 Appendix A; the SHA-1 cases (A.4 to A.7) are for a hash this module does not offer.
TEST(Hkdf, Rfc5869Vectors) {
  const auto doc = load_vectors("misc/hkdf-rfc5869-test-vectors.json");
  int tested = 0;
  for (const auto& v : doc.at("vectors")) {
    if (v.at("hash") != "SHA-256") continue;
    SCOPED_TRACE(v.at("section").get<std::string>());
    const Bytes salt = v.at("salt").is_null() ? Bytes{} : from_hex(v.at("salt"));
    const Secret prk = extract(Hash::sha256, salt, from_hex(v.at("ikm")));
    EXPECT_EQ(bytes_of(prk), from_hex(v.at("prk")));
    EXPECT_EQ(bytes_of(expand(Hash::sha256, prk.view(), from_hex(v.at("info")), v.at("length"))),
              from_hex(v.at("okm")));
    ++tested;
  }
  EXPECT_EQ(tested, 3);
}

void run_wycheproof(const std::string& file, Hash hash) {
  const auto doc = load_vectors("misc/wycheproof/" + file);
  int valid = 0, invalid = 0;
  for (const auto& group : doc.at("testGroups")) {
    for (const auto& t : group.at("tests")) {
      SCOPED_TRACE(file + " tcId " + std::to_string(t.at("tcId").get<int>()) + " " +
                   t.at("comment").get<std::string>());
      const Secret prk = extract(hash, from_hex(t.at("salt")), from_hex(t.at("ikm")));
      const Bytes info = from_hex(t.at("info"));
      const std::size_t size = t.at("size");
      if (t.at("result") == "valid") {
        EXPECT_EQ(bytes_of(expand(hash, prk.view(), info, size)), from_hex(t.at("okm")));
        ++valid;
      } else {
        // The only invalid cases ask for more than 255 * HashLen bytes.
        EXPECT_THROW(expand(hash, prk.view(), info, size), std::invalid_argument);
        ++invalid;
      }
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

TEST(Hkdf, WycheproofSha256) { run_wycheproof("hkdf_sha256_test.json", Hash::sha256); }
TEST(Hkdf, WycheproofSha384) { run_wycheproof("hkdf_sha384_test.json", Hash::sha384); }
TEST(Hkdf, WycheproofSha512) { run_wycheproof("hkdf_sha512_test.json", Hash::sha512); }

TEST(Hkdf, ExpandLengthBound) {
  for (Hash h : {Hash::sha256, Hash::sha384, Hash::sha512}) {
    const Secret prk = extract(h, {}, Bytes(32, 7));
    const std::size_t max = 255 * hash_size(h);
    const Secret full = expand(h, prk.view(), Bytes{1, 2}, max);
    EXPECT_EQ(full.size(), max);
    EXPECT_THROW(expand(h, prk.view(), Bytes{1, 2}, max + 1), std::invalid_argument);
    // Every length is a prefix of the longest output.
    const Secret part = expand(h, prk.view(), Bytes{1, 2}, hash_size(h) + 5);
    EXPECT_TRUE(std::equal(part.view().begin(), part.view().end(), full.view().begin()));
    EXPECT_TRUE(expand(h, prk.view(), {}, 0).empty());
  }
}

// OpenSSL's own HKDF caps the info at 1,024 bytes; this Expand must not.
TEST(Hkdf, LongInfo) {
  const Secret prk = extract(Hash::sha256, Bytes{1}, Bytes{2});
  const Bytes info(3000, 0x5a);
  Bytes t1_input = info;
  t1_input.push_back(1);
  const Bytes t1 = hmac(Hash::sha256, prk.view(), t1_input);
  EXPECT_EQ(bytes_of(expand(Hash::sha256, prk.view(), info, 32)), t1);
}

}  // namespace
}  // namespace crypto::hkdf
