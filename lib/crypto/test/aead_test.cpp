#include "crypto/aead.h"

#include <gtest/gtest.h>

#include "crypto/random.h"

namespace crypto::aes_gcm {
namespace {

// NIST GCM test case 16 (AES-256, 60-byte plaintext, 20-byte AAD), from the GCM paper.
TEST(AesGcm, KnownAnswer) {
  auto hex = [](const char* s) {
    Bytes out;
    for (; s[0] && s[1]; s += 2)
      out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(s, 2), nullptr, 16)));
    return out;
  };
  const Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes iv = hex("cafebabefacedbaddecaf888");
  const Bytes pt = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
      "a6b525b16aedf5aa0de657ba637b39");
  const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes ct = hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
      "828838c5f61e6393ba7a0abcc9f662");
  const Bytes tag = hex("76fc6ece0f4e1768cddf8853bb2d551b");
  Bytes want = ct;
  want.insert(want.end(), tag.begin(), tag.end());
  EXPECT_EQ(seal(key, iv, aad, pt), want);
  EXPECT_EQ(open(key, iv, aad, want), pt);
}

TEST(AesGcm, SealingInPiecesGivesWhatSealingWholeGives) {
  const Bytes key = random_bytes(32), nonce = random_bytes(12), aad = {'a', 'd'};
  const Bytes message = random_bytes(70);
  // Where the message is cut: nowhere, on block edges, inside blocks, with empty pieces.
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {0}, {70}, {16, 32, 48, 64}, {1, 15, 17, 31, 33}, {5, 5, 5, 69}, {35}};
  const Bytes whole = seal(key, nonce, aad, message);
  for (const auto& at : cuts) {
    Sealer sealer(key, nonce, aad);
    Bytes out;
    std::size_t from = 0;
    std::vector<std::size_t> ends = at;
    ends.push_back(message.size());
    for (std::size_t end : ends) {
      Bytes piece(end - from);
      sealer.update(std::span(message).subspan(from, end - from), piece);
      out.insert(out.end(), piece.begin(), piece.end());
      from = end;
    }
    const auto tag = sealer.finish();
    out.insert(out.end(), tag.begin(), tag.end());
    EXPECT_EQ(out, whole) << at.size() << " cuts";
    EXPECT_THROW(sealer.finish(), std::runtime_error) << "a finished sealer takes nothing more";
  }
  EXPECT_THROW(Sealer(Bytes(31), nonce, aad), std::runtime_error);
  EXPECT_THROW(Sealer(key, Bytes(11), aad), std::runtime_error);
}

TEST(AesGcm, RefusesEveryTamperedInput) {
  const Bytes key = random_bytes(32), nonce = random_bytes(12), aad = {'a', 'd'};
  const Bytes pt = {1, 2, 3, 4, 5};
  const Bytes sealed = seal(key, nonce, aad, pt);
  ASSERT_EQ(sealed.size(), pt.size() + tag_size);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(open(key, nonce, aad, bad)) << "flipped byte " << i;
  }
  EXPECT_FALSE(open(key, nonce, Bytes{'a', 'e'}, sealed));
  EXPECT_FALSE(open(random_bytes(32), nonce, aad, sealed));
  EXPECT_FALSE(open(key, nonce, aad, Bytes(sealed.begin(), sealed.begin() + 15)));
  // Empty plaintext still authenticates.
  EXPECT_EQ(open(key, nonce, aad, seal(key, nonce, aad, {})), Bytes{});
  EXPECT_THROW(seal(Bytes(31, 0), nonce, aad, pt), std::runtime_error);
}

}  // namespace
}  // namespace crypto::aes_gcm
