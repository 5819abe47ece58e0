#include "sframe/sframe.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "vectors.h"

namespace sframe {
namespace {

using test::error_of;
using test::from_hex;

Bytes bytes_of(const crypto::Secret& s) { return Bytes(s.view().begin(), s.view().end()); }

// The published full-frame vectors of the AES-GCM suites, every intermediate value and both
// directions. The file's other vectors are of the AES-CTR/HMAC suites 1 to 3, which this
// library doesn't offer; they are counted so that a vector of a GCM suite can't go unchecked.
TEST(SframeVectors, GcmSuitesBothWays) {
  const auto doc = test::load_vectors();
  int gcm = 0, other = 0;
  for (const auto& v : doc.at("sframe")) {
    const int suite_value = v.at("cipher_suite");
    if (suite_value != 4 && suite_value != 5) {
      EXPECT_TRUE(suite_value >= 1 && suite_value <= 3) << suite_value;
      ++other;
      continue;
    }
    SCOPED_TRACE("cipher suite " + std::to_string(suite_value));
    const auto suite = static_cast<CipherSuite>(suite_value);
    const std::uint64_t kid = v.at("kid"), ctr = v.at("ctr");
    const Bytes metadata = from_hex(v.at("metadata"));
    const Bytes pt = from_hex(v.at("pt")), ct = from_hex(v.at("ct"));

    const KeyContext key = KeyContext::derive(suite, kid, from_hex(v.at("base_key")));
    EXPECT_EQ(bytes_of(key.key()), from_hex(v.at("sframe_key")));
    EXPECT_EQ(bytes_of(key.salt()), from_hex(v.at("sframe_salt")));
    EXPECT_EQ(key.nonce(ctr), from_hex(v.at("nonce")));
    Bytes aad = encode_header({kid, ctr});
    aad.insert(aad.end(), metadata.begin(), metadata.end());
    EXPECT_EQ(aad, from_hex(v.at("aad")));

    EXPECT_EQ(encrypt(key, ctr, metadata, pt), ct);
    EXPECT_EQ(decrypt(key, metadata, ct), pt);
    ++gcm;
  }
  EXPECT_EQ(gcm, 2);
  EXPECT_EQ(other, 3);
}

// A frame is refused when anything it is bound to differs: its bytes, its header (the
// additional data), the metadata, or the key.
TEST(SframeDecrypt, DamagedFramesRefused) {
  const Bytes base(16, 0x42);
  const KeyContext key = KeyContext::derive(CipherSuite::aes_128_gcm_sha256_128, 0x123, base);
  const Bytes metadata = {1, 2, 3};
  const Bytes pt = {'v', 'o', 'i', 'c', 'e'};
  const Bytes frame = encrypt(key, 0x4567, metadata, pt);
  ASSERT_EQ(frame.size(), 5 + pt.size() + tag_size);  // config byte, 2-byte KID, 2-byte CTR

  auto flipped = [&](std::size_t at) {
    Bytes f = frame;
    f[at] ^= 0x01;
    return f;
  };
  struct Case {
    const char* name;
    Bytes frame;
    Bytes metadata;
    const char* error;
  };
  const Case cases[] = {
      {"intact", frame, metadata, ""},
      {"a bit of the tag flipped", flipped(frame.size() - 1), metadata, "authentication failed"},
      {"a bit of the ciphertext flipped", flipped(5), metadata, "authentication failed"},
      {"another counter in the header", flipped(4), metadata, "authentication failed"},
      {"another KID in the header", flipped(2), metadata, "frame of another kid"},
      {"other metadata", frame, Bytes{1, 2}, "authentication failed"},
      {"header cut short", Bytes(frame.begin(), frame.begin() + 3), metadata, "truncated header"},
      {"shorter than its tag", Bytes(frame.begin(), frame.begin() + 5 + tag_size - 1), metadata,
       "frame shorter than its tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { EXPECT_EQ(decrypt(key, c.metadata, c.frame), pt); }), c.error);
  }

  // The same KID under another base key is another key.
  const KeyContext other =
      KeyContext::derive(CipherSuite::aes_128_gcm_sha256_128, 0x123, Bytes(16, 0x43));
  EXPECT_EQ(error_of([&] { decrypt(other, metadata, frame); }), "authentication failed");
}

TEST(SframeSuites, UnknownSuiteRefused) {
  EXPECT_EQ(error_of([] { KeyContext::derive(static_cast<CipherSuite>(1), 0, Bytes(16)); }),
            "unsupported cipher suite");
  EXPECT_EQ(key_size(CipherSuite::aes_256_gcm_sha512_128), 32u);
}

// The last counter values: 2^64 - 1 is still given, then nothing more.
TEST(SframeSender, CounterEndsAfterItsLastValue) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  Sender sender(KeyContext::derive(CipherSuite::aes_128_gcm_sha256_128, 9, Bytes(16)), max - 1);
  EXPECT_EQ(sender.kid(), 9u);
  EXPECT_EQ(sender.take_counter(), max - 1);
  EXPECT_EQ(sender.take_counter(), max);
  EXPECT_EQ(error_of([&] { sender.take_counter(); }), "counter exhausted");
  EXPECT_EQ(error_of([&] { sender.take_counter(); }), "counter exhausted");
}

}  // namespace
}  // namespace sframe
