#include "crypto/hpke.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <utility>

#include "crypto/xwing.h"
#include "vectors.h"

namespace crypto::hpke {
namespace {

using test::from_hex;
using test::load_vectors;

constexpr Suite xwing_suite{xwing_kem_id, hkdf_sha256_kdf_id, aes128gcm_aead_id};
constexpr Suite x25519_suite{dhkem_x25519_kem_id, hkdf_sha256_kdf_id, aes128gcm_aead_id};

Bytes bytes_of(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string case_name(const nlohmann::json& v) {
  return "kem " + std::to_string(v.at("kem_id").get<int>()) + " kdf " +
         std::to_string(v.at("kdf_id").get<int>()) + " aead " +
         std::to_string(v.at("aead_id").get<int>());
}

// RFC 9180 Appendix A, base mode, DHKEM(X25519, HKDF-SHA256) with every KDF and AEAD offered
// here (ChaCha20-Poly1305, 0x0003, is not): every key-schedule value, every encryption in order
// on both sides, every export on both sides, and single-shot open of the first message.
TEST(HpkeVectors, Rfc9180BaseX25519) {
  const auto doc = load_vectors("hpke/rfc9180-test-vectors.json");
  std::set<std::pair<int, int>> seen;
  for (const auto& v : doc) {
    if (v.at("mode") != 0 || v.at("kem_id") != dhkem_x25519_kem_id) continue;
    const int kdf = v.at("kdf_id"), aead = v.at("aead_id");
    if (aead == 0x0003) continue;
    SCOPED_TRACE(case_name(v));
    const Suite suite{dhkem_x25519_kem_id, static_cast<std::uint16_t>(kdf),
                      static_cast<std::uint16_t>(aead)};
    const Bytes info = from_hex(v.at("info"));

    const KeyPair eph = derive_key_pair(suite.kem, from_hex(v.at("ikmE")));
    EXPECT_EQ(bytes_of(eph.private_key), from_hex(v.at("skEm")));
    EXPECT_EQ(eph.public_key, from_hex(v.at("pkEm")));
    const KeyPair rcpt = derive_key_pair(suite.kem, from_hex(v.at("ikmR")));
    EXPECT_EQ(bytes_of(rcpt.private_key), from_hex(v.at("skRm")));
    EXPECT_EQ(rcpt.public_key, from_hex(v.at("pkRm")));

    const Bytes pk_r = from_hex(v.at("pkRm"));
    const Secret sk_r{from_hex(v.at("skRm"))};
    const Encapsulation e = encap_derand(suite.kem, pk_r, from_hex(v.at("ikmE")));
    EXPECT_EQ(e.enc, from_hex(v.at("enc")));
    EXPECT_EQ(bytes_of(e.shared_secret), from_hex(v.at("shared_secret")));
    EXPECT_EQ(bytes_of(decap(suite.kem, from_hex(v.at("enc")), sk_r)),
              from_hex(v.at("shared_secret")));

    const KeySchedule ks = key_schedule(suite, Secret{from_hex(v.at("shared_secret"))}, info);
    EXPECT_EQ(ks.key_schedule_context, from_hex(v.at("key_schedule_context")));
    EXPECT_EQ(bytes_of(ks.secret), from_hex(v.at("secret")));
    EXPECT_EQ(bytes_of(ks.key), from_hex(v.at("key")));
    EXPECT_EQ(bytes_of(ks.base_nonce), from_hex(v.at("base_nonce")));
    EXPECT_EQ(bytes_of(ks.exporter_secret), from_hex(v.at("exporter_secret")));

    Sender sender = setup_base_s_derand(suite, pk_r, info, from_hex(v.at("ikmE")));
    EXPECT_EQ(sender.enc, from_hex(v.at("enc")));
    Context receiver = setup_base_r(suite, sender.enc, sk_r, info);
    std::size_t seq = 0;
    for (const auto& enc : v.at("encryptions")) {
      SCOPED_TRACE("encryption " + std::to_string(seq++));
      const Bytes aad = from_hex(enc.at("aad")), pt = from_hex(enc.at("pt"));
      const Bytes ct = from_hex(enc.at("ct"));
      EXPECT_EQ(sender.context.seal(aad, pt), ct);
      EXPECT_EQ(receiver.open(aad, ct), pt);
    }
    if (aead == export_only_aead_id) {
      EXPECT_EQ(seq, 0u);
    } else {
      EXPECT_EQ(seq, 257u);  // sequence numbers past one byte
      const auto& first = v.at("encryptions").at(0);
      EXPECT_EQ(open(suite, sk_r, info, from_hex(first.at("aad")),
                     join(from_hex(v.at("enc")), from_hex(first.at("ct")))),
                from_hex(first.at("pt")));
    }
    std::size_t exports = 0;
    for (const auto& x : v.at("exports")) {
      SCOPED_TRACE("export " + std::to_string(exports++));
      const Bytes ctx = from_hex(x.at("exporter_context"));
      const Bytes want = from_hex(x.at("exported_value"));
      EXPECT_EQ(bytes_of(sender.context.export_secret(ctx, x.at("L"))), want);
      EXPECT_EQ(bytes_of(receiver.export_secret(ctx, x.at("L"))), want);
    }
    EXPECT_EQ(exports, 3u);
    seen.insert({kdf, aead});
  }
  const std::set<std::pair<int, int>> want = {{1, 1}, {1, 2}, {1, 0xFFFF},
                                              {3, 1}, {3, 2}, {3, 0xFFFF}};
  EXPECT_EQ(seen, want);
}

// The post-quantum HPKE draft's vectors: for X-Wing (0x647A) and DHKEM(X25519) only the KEM is
// checked (their KDFs or AEADs are not offered here): DeriveKeyPair from ikmR, encapsulation
// from ikmE (for X-Wing the 64-byte encapsulation seed), decapsulation.
TEST(HpkeVectors, PostQuantumDraftKem) {
  const auto doc = load_vectors("hpke/hpke-pq-test-vectors.json");
  int xwing_cases = 0, x25519_cases = 0;
  for (const auto& v : doc) {
    const int kem = v.at("kem_id");
    if (v.at("mode") != 0 || (kem != xwing_draft_kem_id && kem != dhkem_x25519_kem_id)) continue;
    SCOPED_TRACE(case_name(v));
    const auto id = static_cast<std::uint16_t>(kem);
    const KeyPair kp = derive_key_pair(id, from_hex(v.at("ikmR")));
    EXPECT_EQ(bytes_of(kp.private_key), from_hex(v.at("skRm")));
    EXPECT_EQ(kp.public_key, from_hex(v.at("pkRm")));
    const Encapsulation e = encap_derand(id, from_hex(v.at("pkRm")), from_hex(v.at("ikmE")));
    EXPECT_EQ(e.enc, from_hex(v.at("enc")));
    EXPECT_EQ(bytes_of(e.shared_secret), from_hex(v.at("shared_secret")));
    EXPECT_EQ(bytes_of(decap(id, from_hex(v.at("enc")), Secret{from_hex(v.at("skRm"))})),
              from_hex(v.at("shared_secret")));
    ++(kem == xwing_draft_kem_id ? xwing_cases : x25519_cases);
  }
  EXPECT_GE(xwing_cases, 1);
  EXPECT_GE(x25519_cases, 1);
}

// Under 0x004D the seed is SHAKE256(ikm, 32) (X-Wing draft -06), not the PQ-HPKE draft's
// LabeledDerive; the expected seed was computed independently from the draft's formula.
TEST(HpkeXWing, DeriveKeyPairOfTheDraft) {
  Bytes ikm(32);
  for (std::size_t i = 0; i < ikm.size(); ++i) ikm[i] = static_cast<std::uint8_t>(i);
  const KeyPair kp = derive_key_pair(xwing_kem_id, ikm);
  EXPECT_EQ(bytes_of(kp.private_key),
            from_hex("69f07c8840ce80024db30939882c3d5bbc9c98b3e31e4513ebd2ca9b4503cdd3"));
  EXPECT_EQ(kp.public_key, xwing::public_key_from_seed(kp.private_key));
  EXPECT_NE(bytes_of(derive_key_pair(xwing_draft_kem_id, ikm).private_key),
            bytes_of(kp.private_key));
}

TEST(HpkeXWing, RoundTripAndRefusals) {
  OsRandom os;
  const KeyPair kp = generate_key_pair(xwing_suite.kem, os);
  ASSERT_EQ(kp.private_key.size(), xwing::seed_size);
  ASSERT_EQ(kp.public_key.size(), xwing::public_key_size);
  const Bytes info = text("some info"), aad = text("receiver"), pt = text("the plaintext");

  const Bytes sealed = seal(xwing_suite, kp.public_key, info, aad, pt, os);
  EXPECT_EQ(sealed.size(), xwing::ciphertext_size + pt.size() + 16);
  EXPECT_EQ(open(xwing_suite, kp.private_key, info, aad, sealed), pt);

  EXPECT_FALSE(open(xwing_suite, kp.private_key, text("some info!"), aad, sealed));
  EXPECT_FALSE(open(xwing_suite, kp.private_key, info, text("someone else"), sealed));
  EXPECT_FALSE(open(xwing_suite, kp.private_key, {}, aad, sealed));
  const KeyPair other = generate_key_pair(xwing_suite.kem, os);
  EXPECT_FALSE(open(xwing_suite, other.private_key, info, aad, sealed));
  for (std::size_t i :
       {std::size_t{0}, xwing::ciphertext_size - 1, xwing::ciphertext_size, sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(open(xwing_suite, kp.private_key, info, aad, bad)) << "flipped byte " << i;
  }
  EXPECT_FALSE(open(xwing_suite, kp.private_key, info, aad,
                    Bytes(sealed.begin(), sealed.begin() + xwing::ciphertext_size + 15)));
  EXPECT_FALSE(open(xwing_suite, kp.private_key, info, aad,
                    Bytes(sealed.begin(), sealed.begin() + xwing::ciphertext_size)));

  // An empty plaintext seals to the encapsulation and the tag, and opens again.
  const Bytes empty = seal(xwing_suite, kp.public_key, info, aad, {}, os);
  EXPECT_EQ(empty.size(), xwing::ciphertext_size + 16);
  EXPECT_EQ(open(xwing_suite, kp.private_key, info, aad, empty), Bytes{});

  // The multi-message context and its exporter agree on both sides.
  Sender s = setup_base_s(xwing_suite, kp.public_key, info, os);
  Context r = setup_base_r(xwing_suite, s.enc, kp.private_key, info);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.open(aad, s.context.seal(aad, pt)), pt);
  EXPECT_EQ(bytes_of(s.context.export_secret(text("x"), 48)),
            bytes_of(r.export_secret(text("x"), 48)));
}

// Every random byte comes from the source handed in: equal seeds, equal output.
TEST(HpkeXWing, DeterministicUnderASeededGenerator) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 42;
  ChaChaRng a(seed), b(seed);
  const KeyPair ka = generate_key_pair(xwing_kem_id, a);
  const KeyPair kb = generate_key_pair(xwing_kem_id, b);
  EXPECT_EQ(bytes_of(ka.private_key), bytes_of(kb.private_key));
  EXPECT_EQ(ka.public_key, kb.public_key);
  const Bytes pt = text("same");
  const Bytes sa = seal(xwing_suite, ka.public_key, {}, {}, pt, a);
  EXPECT_EQ(sa, seal(xwing_suite, kb.public_key, {}, {}, pt, b));
  EXPECT_EQ(open(xwing_suite, ka.private_key, {}, {}, sa), pt);
}

TEST(HpkeXWing, RefusesMalformedInputs) {
  OsRandom os;
  const KeyPair kp = generate_key_pair(xwing_kem_id, os);
  const Bytes eseed(64, 7);
  EXPECT_THROW(
      encap_derand(xwing_kem_id, Bytes(kp.public_key.begin(), kp.public_key.end() - 1), eseed),
      std::invalid_argument);
  EXPECT_THROW(encap_derand(xwing_kem_id, kp.public_key, Bytes(63, 7)), std::invalid_argument);
  EXPECT_THROW(decap(xwing_kem_id, Bytes(xwing::ciphertext_size - 1, 0), kp.private_key),
               std::invalid_argument);
  EXPECT_THROW(
      setup_base_r(xwing_suite, Bytes(xwing::ciphertext_size, 0), Secret(Bytes(31, 1)), {}),
      std::invalid_argument);
  EXPECT_THROW(open(xwing_suite, Secret(Bytes(31, 1)), {}, {}, Bytes(2000, 0)),
               std::invalid_argument);
  // An ML-KEM coefficient of 4095 (>= q) fails the encapsulation-key check.
  Bytes bad_pk = kp.public_key;
  bad_pk[0] = 0xff;
  bad_pk[1] |= 0x0f;
  EXPECT_THROW(encap_derand(xwing_kem_id, bad_pk, eseed), std::runtime_error);
  EXPECT_THROW(seal(xwing_suite, bad_pk, {}, {}, Bytes{1}, os), std::runtime_error);
}

// ---- Context behaviour, on DHKEM(X25519) for speed -----------------------------------------

struct Pair {
  Sender s;
  Context r;
};

Pair make_pair(const Suite& suite) {
  OsRandom os;
  const KeyPair kp = generate_key_pair(suite.kem, os);
  Sender s = setup_base_s(suite, kp.public_key, text("info"), os);
  Context r = setup_base_r(suite, s.enc, kp.private_key, text("info"));
  return {std::move(s), std::move(r)};
}

TEST(HpkeContext, FailedOpenDoesNotAdvanceTheSequence) {
  Pair p = make_pair(x25519_suite);
  const Bytes c0 = p.s.context.seal(text("a"), text("zero"));
  const Bytes c1 = p.s.context.seal(text("a"), text("one"));
  EXPECT_FALSE(p.r.open(text("a"), c1));  // out of order: sealed under sequence number 1
  Bytes bad = c0;
  bad.back() ^= 0x80;
  EXPECT_FALSE(p.r.open(text("a"), bad));
  EXPECT_FALSE(p.r.open(text("b"), c0));
  EXPECT_EQ(p.r.open(text("a"), c0), text("zero"));
  EXPECT_EQ(p.r.open(text("a"), c1), text("one"));
  EXPECT_FALSE(p.r.open(text("a"), c1));  // a replay is under sequence number 2
}

TEST(HpkeContext, SameMessageSealsDifferentlyEachTime) {
  Pair p = make_pair(x25519_suite);
  EXPECT_NE(p.s.context.seal({}, text("m")), p.s.context.seal({}, text("m")));
}

TEST(HpkeContext, ExportLengthBound) {
  for (std::uint16_t kdf : {hkdf_sha256_kdf_id, hkdf_sha384_kdf_id, hkdf_sha512_kdf_id}) {
    SCOPED_TRACE("kdf " + std::to_string(kdf));
    Pair p = make_pair({dhkem_x25519_kem_id, kdf, aes256gcm_aead_id});
    const std::size_t nh = kdf == hkdf_sha256_kdf_id ? 32 : kdf == hkdf_sha384_kdf_id ? 48 : 64;
    EXPECT_EQ(bytes_of(p.s.context.export_secret(text("c"), 255 * nh)),
              bytes_of(p.r.export_secret(text("c"), 255 * nh)));
    EXPECT_THROW(p.s.context.export_secret(text("c"), 255 * nh + 1), std::invalid_argument);
  }
}

TEST(HpkeContext, ExportOnlySuiteCannotEncrypt) {
  const Suite suite{dhkem_x25519_kem_id, hkdf_sha256_kdf_id, export_only_aead_id};
  Pair p = make_pair(suite);
  EXPECT_THROW(p.s.context.seal({}, text("m")), std::invalid_argument);
  EXPECT_THROW(p.r.open({}, Bytes(32, 0)), std::invalid_argument);
  EXPECT_EQ(bytes_of(p.s.context.export_secret({}, 32)), bytes_of(p.r.export_secret({}, 32)));
  OsRandom os;
  const KeyPair kp = generate_key_pair(suite.kem, os);
  EXPECT_THROW(seal(suite, kp.public_key, {}, {}, text("m"), os), std::invalid_argument);
}

// ---- DHKEM(X25519) refusals --------------------------------------------------------------

TEST(HpkeX25519, RefusesSmallOrderPoints) {
  OsRandom os;
  const KeyPair kp = generate_key_pair(dhkem_x25519_kem_id, os);
  Bytes zero(32, 0), one(32, 0);
  one[0] = 1;
  for (const Bytes& point : {zero, one}) {
    EXPECT_THROW(encap(dhkem_x25519_kem_id, point, os), std::runtime_error);
    EXPECT_THROW(setup_base_r(x25519_suite, point, kp.private_key, {}), std::runtime_error);
    EXPECT_FALSE(open(x25519_suite, kp.private_key, {}, {}, join(point, Bytes(16, 0))));
  }
}

TEST(HpkeX25519, RefusesMalformedInputs) {
  OsRandom os;
  const KeyPair kp = generate_key_pair(dhkem_x25519_kem_id, os);
  EXPECT_THROW(encap(dhkem_x25519_kem_id, Bytes(31, 9), os), std::invalid_argument);
  EXPECT_THROW(encap(dhkem_x25519_kem_id, Bytes(33, 9), os), std::invalid_argument);
  EXPECT_THROW(setup_base_r(x25519_suite, Bytes(31, 9), kp.private_key, {}), std::invalid_argument);
  EXPECT_THROW(decap(dhkem_x25519_kem_id, kp.public_key, Secret(Bytes(33, 1))),
               std::invalid_argument);
  // Short sealed data is a failure to open, not an error.
  EXPECT_FALSE(open(x25519_suite, kp.private_key, {}, {}, Bytes(47, 0)));
  EXPECT_FALSE(open(x25519_suite, kp.private_key, {}, {}, {}));
}

TEST(Hpke, RefusesUnsupportedIdentifiers) {
  OsRandom os;
  const KeyPair kp = generate_key_pair(dhkem_x25519_kem_id, os);
  EXPECT_THROW(derive_key_pair(0x0010, Bytes(32, 1)), std::invalid_argument);
  for (const Suite& suite :
       {Suite{0x0021, 1, 1}, Suite{0x0020, 0x0004, 1}, Suite{0x0020, 1, 0x0003}}) {
    SCOPED_TRACE(std::to_string(suite.kem) + "/" + std::to_string(suite.kdf) + "/" +
                 std::to_string(suite.aead));
    EXPECT_THROW(seal(suite, kp.public_key, {}, {}, text("m"), os), std::invalid_argument);
    EXPECT_THROW(setup_base_s(suite, kp.public_key, {}, os), std::invalid_argument);
    EXPECT_THROW(open(suite, kp.private_key, {}, {}, Bytes(64, 0)), std::invalid_argument);
  }
}

}  // namespace
}  // namespace crypto::hpke
