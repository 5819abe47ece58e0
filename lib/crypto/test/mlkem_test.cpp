// ML-KEM-768 against the NIST ACVP, Wycheproof and CCTV vectors, plus the SHA-3 functions and
// the SHAKE128 stream it is built on.
#include "crypto/mlkem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "crypto/hash.h"
#include "vectors.h"

namespace crypto::mlkem768 {
namespace {

using crypto::test::from_hex;
using crypto::test::load_vectors;
using nlohmann::json;

std::span<const std::uint8_t, 32> as32(const Bytes& b) {
  if (b.size() != 32) throw std::invalid_argument("expected 32 bytes");
  return std::span<const std::uint8_t, 32>(b.data(), 32);
}

Bytes bytes_of(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }

Secret secret_hex(const std::string& hex) { return Secret(from_hex(hex)); }

// Expected results of an ACVP file, keyed by (tgId, tcId).
std::map<std::pair<int, int>, json> acvp_results(const std::string& path) {
  std::map<std::pair<int, int>, json> out;
  const json file = load_vectors(path);
  for (const auto& g : file["testGroups"])
    for (const auto& t : g["tests"]) out[{g["tgId"].get<int>(), t["tcId"].get<int>()}] = t;
  return out;
}

TEST(Sha3, KnownAnswers) {
  const std::string abc = "abc";
  const std::span<const std::uint8_t> msg(reinterpret_cast<const std::uint8_t*>(abc.data()),
                                          abc.size());
  const Digest32 h256 = sha3_256(msg);
  EXPECT_EQ(Bytes(h256.begin(), h256.end()),
            from_hex("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"));
  const Digest64 h512 = sha3_512(msg);
  EXPECT_EQ(Bytes(h512.begin(), h512.end()),
            from_hex("b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9"
                     "192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"));
  EXPECT_EQ(shake128({}, 32),
            from_hex("7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"));
  EXPECT_EQ(shake256({}, 64),
            from_hex("46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4dd"
                     "d8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"));
}

TEST(Shake128Stream, ReadsPastTheFirstSqueezeAsOneContinuousOutput) {
  const Bytes input =
      from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021");
  const Bytes whole = shake128(input, 5 * 168 + 7);
  Shake128Stream stream(input, 168);
  Bytes read;
  // Uneven pieces cross the end of the first squeeze and of its doublings.
  for (std::size_t piece : {100, 68, 1, 167, 300, 211}) {
    Bytes part(piece);
    stream.read(part);
    read.insert(read.end(), part.begin(), part.end());
  }
  ASSERT_EQ(read.size(), whole.size());
  EXPECT_EQ(read, whole);
}

TEST(MlKem768, AcvpKeyGen) {
  const auto prompt = load_vectors("mlkem/acvp/ML-KEM-keyGen-FIPS203/prompt.json");
  const auto expected = acvp_results("mlkem/acvp/ML-KEM-keyGen-FIPS203/expectedResults.json");
  int cases = 0;
  for (const auto& g : prompt["testGroups"]) {
    if (g["parameterSet"] != "ML-KEM-768") continue;
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tgId " + std::to_string(g["tgId"].get<int>()) + " tcId " +
                   std::to_string(t["tcId"].get<int>()));
      const json& want = expected.at({g["tgId"].get<int>(), t["tcId"].get<int>()});
      const Bytes d = from_hex(t["d"]), z = from_hex(t["z"]);
      const KeyPair pair = keygen_derand(as32(d), as32(z));
      EXPECT_EQ(pair.encapsulation_key, from_hex(want["ek"]));
      EXPECT_EQ(bytes_of(pair.decapsulation_key), from_hex(want["dk"]));
      ++cases;
    }
  }
  EXPECT_EQ(cases, 25);
}

TEST(MlKem768, AcvpEncapsulation) {
  const auto prompt = load_vectors("mlkem/acvp/ML-KEM-encapDecap-FIPS203/prompt.json");
  const auto expected = acvp_results("mlkem/acvp/ML-KEM-encapDecap-FIPS203/expectedResults.json");
  int cases = 0;
  for (const auto& g : prompt["testGroups"]) {
    if (g["parameterSet"] != "ML-KEM-768" || g["function"] != "encapsulation") continue;
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tgId " + std::to_string(g["tgId"].get<int>()) + " tcId " +
                   std::to_string(t["tcId"].get<int>()));
      const json& want = expected.at({g["tgId"].get<int>(), t["tcId"].get<int>()});
      const Bytes m = from_hex(t["m"]);
      const auto enc = encapsulate_derand(from_hex(t["ek"]), as32(m));
      ASSERT_TRUE(enc.has_value());
      EXPECT_EQ(enc->ciphertext, from_hex(want["c"]));
      EXPECT_EQ(bytes_of(enc->shared_secret), from_hex(want["k"]));
      ++cases;
    }
  }
  EXPECT_EQ(cases, 25);
}

TEST(MlKem768, AcvpDecapsulation) {
  const auto prompt = load_vectors("mlkem/acvp/ML-KEM-encapDecap-FIPS203/prompt.json");
  const auto expected = acvp_results("mlkem/acvp/ML-KEM-encapDecap-FIPS203/expectedResults.json");
  int cases = 0;
  for (const auto& g : prompt["testGroups"]) {
    if (g["parameterSet"] != "ML-KEM-768" || g["function"] != "decapsulation") continue;
    const Secret dk = secret_hex(g["dk"]);
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tgId " + std::to_string(g["tgId"].get<int>()) + " tcId " +
                   std::to_string(t["tcId"].get<int>()));
      const json& want = expected.at({g["tgId"].get<int>(), t["tcId"].get<int>()});
      const auto key = decapsulate(dk, from_hex(t["c"]));
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(bytes_of(*key), from_hex(want["k"]));
      ++cases;
    }
  }
  EXPECT_EQ(cases, 10);
}

TEST(MlKem768, WycheproofKeygenSeed) {
  const auto file = load_vectors("mlkem/wycheproof/mlkem_768_keygen_seed_test.json");
  int cases = 0;
  for (const auto& g : file["testGroups"]) {
    ASSERT_EQ(g["parameterSet"], "ML-KEM-768");
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      ASSERT_EQ(t["result"], "valid");
      const Bytes seed = from_hex(t["seed"]);
      ASSERT_EQ(seed.size(), 64u);
      const KeyPair pair = keygen_derand(std::span<const std::uint8_t, 32>(seed.data(), 32),
                                         std::span<const std::uint8_t, 32>(seed.data() + 32, 32));
      EXPECT_EQ(pair.encapsulation_key, from_hex(t["ek"]));
      EXPECT_EQ(bytes_of(pair.decapsulation_key), from_hex(t["dk"]));
      ++cases;
    }
  }
  EXPECT_EQ(cases, 100);
}

// Key generation from d || z, then decapsulation; the "Strcmp" cases have ciphertexts that
// re-encrypt to a value equal to the input up to an early zero byte, so only a comparison of
// all 1088 bytes takes the rejection path they expect.
TEST(MlKem768, WycheproofFull) {
  const auto file = load_vectors("mlkem/wycheproof/mlkem_768_test.json");
  int cases = 0, invalid = 0;
  for (const auto& g : file["testGroups"]) {
    ASSERT_EQ(g["parameterSet"], "ML-KEM-768");
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      ++cases;
      const bool valid = t["result"] == "valid";
      invalid += valid ? 0 : 1;
      const Bytes seed = from_hex(t["seed"]);
      if (seed.size() != 64) {
        // keygen_derand takes exactly 32 + 32 bytes: a seed of another length cannot reach it.
        EXPECT_FALSE(valid);
        continue;
      }
      const KeyPair pair = keygen_derand(std::span<const std::uint8_t, 32>(seed.data(), 32),
                                         std::span<const std::uint8_t, 32>(seed.data() + 32, 32));
      if (t.contains("ek")) {
        EXPECT_EQ(pair.encapsulation_key, from_hex(t["ek"]));
      }
      const auto key = decapsulate(pair.decapsulation_key, from_hex(t["c"]));
      if (!valid) {
        EXPECT_FALSE(key.has_value());
        continue;
      }
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(bytes_of(*key), from_hex(t["K"]));
    }
  }
  EXPECT_EQ(cases, 193);
  EXPECT_EQ(invalid, 40);
}

TEST(MlKem768, WycheproofEncapsulation) {
  const auto file = load_vectors("mlkem/wycheproof/mlkem_768_encaps_test.json");
  int cases = 0, overflow = 0;
  for (const auto& g : file["testGroups"]) {
    ASSERT_EQ(g["parameterSet"], "ML-KEM-768");
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      ++cases;
      const Bytes ek = from_hex(t["ek"]), m = from_hex(t["m"]);
      const auto enc = encapsulate_derand(ek, as32(m));
      if (t["result"] != "valid") {
        for (const auto& f : t["flags"]) overflow += f == "ModulusOverflow" ? 1 : 0;
        EXPECT_FALSE(check_encapsulation_key(ek));
        EXPECT_FALSE(enc.has_value());
        continue;
      }
      EXPECT_TRUE(check_encapsulation_key(ek));
      ASSERT_TRUE(enc.has_value());
      EXPECT_EQ(enc->ciphertext, from_hex(t["c"]));
      EXPECT_EQ(bytes_of(enc->shared_secret), from_hex(t["K"]));
    }
  }
  EXPECT_EQ(cases, 265);
  EXPECT_EQ(overflow, 12);
}

TEST(MlKem768, WycheproofDecapsulationInputChecks) {
  const auto file = load_vectors("mlkem/wycheproof/mlkem_768_semi_expanded_decaps_test.json");
  int cases = 0;
  for (const auto& g : file["testGroups"]) {
    ASSERT_EQ(g["parameterSet"], "ML-KEM-768");
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      ++cases;
      const auto key = decapsulate(secret_hex(t["dk"]), from_hex(t["c"]));
      if (t["result"] != "valid") {
        EXPECT_FALSE(key.has_value());
        continue;
      }
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(bytes_of(*key), from_hex(t["K"]));
    }
  }
  EXPECT_EQ(cases, 9);
}

// Every key in the CCTV file has one coefficient in [q, 4095].
TEST(MlKem768, CctvModulusKeysAreRefused) {
  const std::string path = std::string(VECTORS_DIR) + "/mlkem/cctv-modulus-ML-KEM-768.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing vector file " << path;
  const std::array<std::uint8_t, 32> m{};
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++lines;
    SCOPED_TRACE("line " + std::to_string(lines));
    const Bytes ek = from_hex(line);
    ASSERT_EQ(ek.size(), encapsulation_key_size);
    EXPECT_FALSE(check_encapsulation_key(ek));
    EXPECT_FALSE(encapsulate_derand(ek, m).has_value());
  }
  EXPECT_EQ(lines, 780);
}

class MlKem768Own : public ::testing::Test {
 protected:
  static constexpr std::array<std::uint8_t, 32> d{1, 2, 3}, z{4, 5, 6}, m{7, 8, 9};
  KeyPair pair = keygen_derand(d, z);
};

// Sets the first coefficient of the first polynomial of t̂ to `value` (12 bits).
Bytes with_first_coefficient(Bytes ek, int value) {
  ek[0] = static_cast<std::uint8_t>(value & 0xff);
  ek[1] = static_cast<std::uint8_t>((ek[1] & 0xf0) | (value >> 8));
  return ek;
}

TEST_F(MlKem768Own, ModulusCheckBoundaryIsQ) {
  EXPECT_TRUE(check_encapsulation_key(with_first_coefficient(pair.encapsulation_key, 3328)));
  EXPECT_FALSE(check_encapsulation_key(with_first_coefficient(pair.encapsulation_key, 3329)));
  EXPECT_FALSE(check_encapsulation_key(with_first_coefficient(pair.encapsulation_key, 4095)));
  // The 32 bytes of rho are not coefficients.
  Bytes ek = pair.encapsulation_key;
  ek[1183] = 0xff;
  ek[1182] = 0xff;
  EXPECT_TRUE(check_encapsulation_key(ek));
}

TEST_F(MlKem768Own, RoundTripWithRandomness) {
  const KeyPair fresh = keygen();
  const auto enc = encapsulate(fresh.encapsulation_key);
  ASSERT_TRUE(enc.has_value());
  const auto key = decapsulate(fresh.decapsulation_key, enc->ciphertext);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, enc->shared_secret);
  EXPECT_NE(keygen().encapsulation_key, fresh.encapsulation_key);
}

TEST_F(MlKem768Own, TamperedCiphertextGivesTheImplicitRejectionSecret) {
  const auto enc = encapsulate_derand(pair.encapsulation_key, m);
  ASSERT_TRUE(enc.has_value());
  const Bytes& dk = bytes_of(pair.decapsulation_key);
  const Bytes zz(dk.end() - 32, dk.end());
  ASSERT_EQ(zz, Bytes(z.begin(), z.end()));
  // One flipped bit in u, then one in v: each must be rejected, to J(z || c).
  for (std::size_t at : {std::size_t{5}, std::size_t{1087}}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    Bytes c = enc->ciphertext;
    c[at] ^= 0x01;
    const auto key = decapsulate(pair.decapsulation_key, c);
    ASSERT_TRUE(key.has_value());
    EXPECT_NE(*key, enc->shared_secret);
    Bytes zc = zz;
    zc.insert(zc.end(), c.begin(), c.end());
    EXPECT_EQ(bytes_of(*key), shake256(zc, 32));
    EXPECT_EQ(*decapsulate(pair.decapsulation_key, c), *key);  // deterministic
  }
  // The untampered ciphertext still decapsulates to the encapsulated secret.
  EXPECT_EQ(*decapsulate(pair.decapsulation_key, enc->ciphertext), enc->shared_secret);
}

TEST_F(MlKem768Own, DecapsulationKeyHashCheck) {
  const auto enc = encapsulate_derand(pair.encapsulation_key, m);
  ASSERT_TRUE(enc.has_value());
  Bytes dk = bytes_of(pair.decapsulation_key);
  // Altering z keeps the key valid: only the rejection value depends on it.
  dk[2399] ^= 1;
  EXPECT_EQ(*decapsulate(Secret(dk), enc->ciphertext), enc->shared_secret);
  dk[2399] ^= 1;
  for (std::size_t at : {std::size_t{1152}, std::size_t{2335}, std::size_t{2336}}) {
    SCOPED_TRACE("byte " + std::to_string(at));  // embedded ek (first, last), then H(ek)
    Bytes bad = dk;
    bad[at] ^= 0x40;
    EXPECT_FALSE(decapsulate(Secret(bad), enc->ciphertext).has_value());
  }
}

TEST_F(MlKem768Own, WrongSizesAreRefused) {
  Bytes ek = pair.encapsulation_key;
  ek.push_back(0);
  EXPECT_FALSE(encapsulate_derand(ek, m).has_value());
  ek.resize(encapsulation_key_size - 1);
  EXPECT_FALSE(encapsulate_derand(ek, m).has_value());
  EXPECT_FALSE(encapsulate(Bytes{}).has_value());

  const auto enc = encapsulate_derand(pair.encapsulation_key, m);
  ASSERT_TRUE(enc.has_value());
  Bytes c = enc->ciphertext;
  c.push_back(0);
  EXPECT_FALSE(decapsulate(pair.decapsulation_key, c).has_value());
  c.resize(ciphertext_size - 1);
  EXPECT_FALSE(decapsulate(pair.decapsulation_key, c).has_value());
  Bytes dk = bytes_of(pair.decapsulation_key);
  dk.pop_back();
  EXPECT_FALSE(decapsulate(Secret(dk), enc->ciphertext).has_value());
  EXPECT_FALSE(decapsulate(Secret(), enc->ciphertext).has_value());
}

}  // namespace
}  // namespace crypto::mlkem768
