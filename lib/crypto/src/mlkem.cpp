#include "crypto/mlkem.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "mlkem_internal.h"
#include "mlkem_poly.h"

namespace crypto::mlkem_internal {
namespace {

constexpr int k = 3;                                   // module rank of ML-KEM-768
constexpr std::size_t poly_bytes = 384;                // ByteEncode12 of one polynomial
constexpr std::size_t u_bytes = 320;                   // ByteEncode10 of one compressed polynomial
constexpr std::size_t pke_key_bytes = k * poly_bytes;  // 1152: t̂ in ek, ŝ in dk

using PolyVec = std::array<Poly, k>;
using Matrix = std::array<PolyVec, k>;

// A value wiped when it goes out of scope, for secret intermediates.
template <typename T>
struct Wiped {
  T v{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(&v, sizeof v); }
};

template <std::size_t N>
using Buf = std::array<std::uint8_t, N>;

template <std::size_t Offset, std::size_t Count, typename Span>
auto part(Span s) {
  return s.template subspan<Offset, Count>();
}

template <std::size_t N>
void copy(std::span<std::uint8_t> to, std::span<const std::uint8_t, N> from) {
  std::copy(from.begin(), from.end(), to.begin());
}

// PRF_2(s, b) = SHAKE256(s || b, 128 bytes), then SamplePolyCBD_2.
void sample_noise(Poly& f, std::span<const std::uint8_t, 32> s, std::uint8_t b) {
  Wiped<Buf<33>> in;
  Wiped<Buf<128>> out;
  copy<32>(in.v, s);
  in.v[32] = b;
  shake256(in.v, out.v);
  sample_cbd2(f, out.v);
}

// Row i of Â has entries SampleNTT(rho || j || i); the transpose swaps the two bytes.
void generate_matrix(Matrix& a, std::span<const std::uint8_t, 32> rho, bool transposed) {
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      const auto row = static_cast<std::uint8_t>(i), col = static_cast<std::uint8_t>(j);
      if (transposed)
        sample_ntt(a[i][j], rho, row, col);
      else
        sample_ntt(a[i][j], rho, col, row);
    }
}

void encode_vector(std::span<std::uint8_t, pke_key_bytes> out, const PolyVec& v) {
  for (int i = 0; i < k; ++i) encode12(out.subspan(i * poly_bytes).first<poly_bytes>(), v[i]);
}

void decode_vector(PolyVec& v, std::span<const std::uint8_t, pke_key_bytes> in) {
  for (int i = 0; i < k; ++i) decode12(v[i], in.subspan(i * poly_bytes).first<poly_bytes>());
}

// K-PKE.KeyGen (FIPS 203 Algorithm 13): ek_PKE (1184 bytes) and dk_PKE (1152 bytes).
void pke_keygen(std::span<const std::uint8_t, 32> d, std::span<std::uint8_t, ek_size> ek,
                std::span<std::uint8_t, pke_key_bytes> dk) {
  Wiped<Buf<33>> seed;
  Wiped<Digest64> rho_sigma;
  copy<32>(seed.v, d);
  seed.v[32] = k;  // domain separation by the module rank
  rho_sigma.v = sha3_512(seed.v);
  const std::span<const std::uint8_t, 64> g(rho_sigma.v);
  const auto rho = part<0, 32>(g);
  const auto sigma = part<32, 32>(g);

  Matrix a;
  generate_matrix(a, rho, false);
  Wiped<PolyVec> s, e;
  for (int i = 0; i < k; ++i) sample_noise(s.v[i], sigma, static_cast<std::uint8_t>(i));
  for (int i = 0; i < k; ++i) sample_noise(e.v[i], sigma, static_cast<std::uint8_t>(k + i));
  for (int i = 0; i < k; ++i) {
    ntt(s.v[i]);
    ntt(e.v[i]);
  }
  PolyVec t;
  for (int i = 0; i < k; ++i) {
    multiply_accumulate(t[i], a[i], s.v);
    to_montgomery(t[i]);
    add(t[i], e.v[i]);
    normalize(t[i]);
    normalize(s.v[i]);
  }
  encode_vector(ek.first<pke_key_bytes>(), t);
  copy<32>(ek.subspan<pke_key_bytes>(), rho);
  encode_vector(dk, s.v);
}

// K-PKE.Encrypt (Algorithm 14).
void pke_encrypt(std::span<const std::uint8_t, ek_size> ek, std::span<const std::uint8_t, 32> m,
                 std::span<const std::uint8_t, 32> r, std::span<std::uint8_t, ct_size> c) {
  PolyVec t;
  decode_vector(t, ek.first<pke_key_bytes>());
  Matrix at;
  generate_matrix(at, ek.subspan<pke_key_bytes>(), true);

  Wiped<PolyVec> y, e1;
  Wiped<Poly> e2, mu;
  for (int i = 0; i < k; ++i) sample_noise(y.v[i], r, static_cast<std::uint8_t>(i));
  for (int i = 0; i < k; ++i) sample_noise(e1.v[i], r, static_cast<std::uint8_t>(k + i));
  sample_noise(e2.v, r, 2 * k);
  for (int i = 0; i < k; ++i) ntt(y.v[i]);

  Wiped<PolyVec> u;
  for (int i = 0; i < k; ++i) {
    multiply_accumulate(u.v[i], at[i], y.v);
    inverse_ntt(u.v[i]);
    add(u.v[i], e1.v[i]);
    normalize(u.v[i]);
    compress_encode10(c.subspan(i * u_bytes).first<u_bytes>(), u.v[i]);
  }
  Wiped<Poly> v;
  multiply_accumulate(v.v, t, y.v);
  inverse_ntt(v.v);
  add(v.v, e2.v);
  message_to_poly(mu.v, m);
  add(v.v, mu.v);
  normalize(v.v);
  compress_encode4(c.subspan<k * u_bytes>(), v.v);
}

// K-PKE.Decrypt (Algorithm 15).
void pke_decrypt(std::span<const std::uint8_t, pke_key_bytes> dk,
                 std::span<const std::uint8_t, ct_size> c, std::span<std::uint8_t, 32> m) {
  PolyVec u;
  for (int i = 0; i < k; ++i) {
    decode_decompress10(u[i], c.subspan(i * u_bytes).first<u_bytes>());
    ntt(u[i]);
  }
  Poly v;
  decode_decompress4(v, c.subspan<k * u_bytes>());
  Wiped<PolyVec> s;
  decode_vector(s.v, dk);
  Wiped<Poly> w;
  multiply_accumulate(w.v, s.v, u);
  inverse_ntt(w.v);
  Wiped<Poly> diff;
  diff.v = v;
  subtract(diff.v, w.v);
  normalize(diff.v);
  poly_to_message(m, diff.v);
}

// An all-ones byte when a != b, zero otherwise, with no data-dependent branch. The volatile
// round trip keeps the compiler from turning the selection that follows into a branch.
std::uint8_t differs_mask(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc = static_cast<std::uint8_t>(acc | (a[i] ^ b[i]));
  const std::uint32_t nonzero = (0u - static_cast<std::uint32_t>(acc)) >> 31;
  volatile std::uint8_t mask = static_cast<std::uint8_t>(0u - nonzero);
  return mask;
}

}  // namespace

void keygen(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
            std::span<std::uint8_t, ek_size> ek, std::span<std::uint8_t, dk_size> dk) {
  // dk = dk_PKE || ek || H(ek) || z (Algorithm 16).
  pke_keygen(d, ek, dk.first<pke_key_bytes>());
  std::copy(ek.begin(), ek.end(), dk.begin() + pke_key_bytes);
  const Digest32 h = sha3_256(ek);
  std::copy(h.begin(), h.end(), dk.begin() + pke_key_bytes + ek_size);
  std::copy(z.begin(), z.end(), dk.begin() + pke_key_bytes + ek_size + 32);
}

void encapsulate(std::span<const std::uint8_t, ek_size> ek, std::span<const std::uint8_t, 32> m,
                 std::span<std::uint8_t, ct_size> c, std::span<std::uint8_t, ss_size> key) {
  // (K, r) = G(m || H(ek)); c = K-PKE.Encrypt(ek, m, r) (Algorithm 17).
  Wiped<Buf<64>> in;
  Wiped<Digest64> kr;
  copy<32>(in.v, m);
  const Digest32 h = sha3_256(ek);
  std::copy(h.begin(), h.end(), in.v.begin() + 32);
  kr.v = sha3_512(in.v);
  const std::span<const std::uint8_t, 64> g(kr.v);
  pke_encrypt(ek, m, part<32, 32>(g), c);
  std::copy_n(kr.v.begin(), ss_size, key.begin());
}

void decapsulate(std::span<const std::uint8_t, dk_size> dk,
                 std::span<const std::uint8_t, ct_size> c, std::span<std::uint8_t, ss_size> key) {
  // Algorithm 18.
  const auto dk_pke = dk.first<pke_key_bytes>();
  const auto ek = dk.subspan<pke_key_bytes, ek_size>();
  const auto h = dk.subspan<pke_key_bytes + ek_size, 32>();
  const auto z = dk.subspan<pke_key_bytes + ek_size + 32, 32>();

  Wiped<Buf<64>> in;  // m' || h
  pke_decrypt(dk_pke, c, std::span<std::uint8_t, 32>(in.v.data(), 32));
  std::copy(h.begin(), h.end(), in.v.begin() + 32);
  Wiped<Digest64> kr;
  kr.v = sha3_512(in.v);
  const std::span<const std::uint8_t, 64> g(kr.v);

  // K̄ = J(z || c) = SHAKE256(z || c, 32).
  Wiped<Buf<32 + ct_size>> zc;
  std::copy(z.begin(), z.end(), zc.v.begin());
  std::copy(c.begin(), c.end(), zc.v.begin() + 32);
  Wiped<Buf<32>> rejected;
  shake256(zc.v, rejected.v);

  Wiped<Buf<ct_size>> c2;
  pke_encrypt(ek, std::span<const std::uint8_t, 32>(in.v.data(), 32), part<32, 32>(g), c2.v);

  const std::uint8_t mask = differs_mask(c, c2.v);
  for (std::size_t i = 0; i < ss_size; ++i)
    key[i] = static_cast<std::uint8_t>(kr.v[i] ^ (mask & (kr.v[i] ^ rejected.v[i])));
}

bool modulus_check(std::span<const std::uint8_t, ek_size> ek) {
  for (int i = 0; i < k; ++i)
    if (!is_reduced_encoding(ek.subspan(i * poly_bytes).first<poly_bytes>())) return false;
  return true;
}

}  // namespace crypto::mlkem_internal

namespace crypto::mlkem768 {

namespace impl = crypto::mlkem_internal;

KeyPair keygen_derand(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z) {
  KeyPair pair{Bytes(encapsulation_key_size), Secret(decapsulation_key_size)};
  impl::keygen(d, z, std::span<std::uint8_t, impl::ek_size>(pair.encapsulation_key),
               std::span<std::uint8_t, impl::dk_size>(pair.decapsulation_key.data(),
                                                      decapsulation_key_size));
  return pair;
}

KeyPair keygen() {
  const Secret dz = random_secret(2 * seed_size);
  return keygen_derand(std::span<const std::uint8_t, 32>(dz.data(), 32),
                       std::span<const std::uint8_t, 32>(dz.data() + 32, 32));
}

bool check_encapsulation_key(std::span<const std::uint8_t> encapsulation_key) {
  return encapsulation_key.size() == encapsulation_key_size &&
         impl::modulus_check(std::span<const std::uint8_t, impl::ek_size>(encapsulation_key));
}

std::optional<Encapsulation> encapsulate_derand(std::span<const std::uint8_t> encapsulation_key,
                                                std::span<const std::uint8_t, 32> m) {
  if (!check_encapsulation_key(encapsulation_key)) return std::nullopt;
  Encapsulation out{Bytes(ciphertext_size), Secret(shared_secret_size)};
  impl::encapsulate(
      std::span<const std::uint8_t, impl::ek_size>(encapsulation_key), m,
      std::span<std::uint8_t, impl::ct_size>(out.ciphertext),
      std::span<std::uint8_t, impl::ss_size>(out.shared_secret.data(), shared_secret_size));
  return out;
}

std::optional<Encapsulation> encapsulate(std::span<const std::uint8_t> encapsulation_key) {
  const Secret m = random_secret(seed_size);
  return encapsulate_derand(encapsulation_key, std::span<const std::uint8_t, 32>(m.data(), 32));
}

std::optional<Secret> decapsulate(const Secret& decapsulation_key,
                                  std::span<const std::uint8_t> ciphertext) {
  if (decapsulation_key.size() != decapsulation_key_size || ciphertext.size() != ciphertext_size)
    return std::nullopt;
  // The hash check of FIPS 203 §7.3: H(ek) stored in dk must match the embedded ek.
  constexpr std::size_t ek_at = decapsulation_key_size - 2 * 32 - encapsulation_key_size;  // 1152
  const std::uint8_t* dk = decapsulation_key.data();
  const Digest32 h = sha3_256({dk + ek_at, encapsulation_key_size});
  if (CRYPTO_memcmp(h.data(), dk + ek_at + encapsulation_key_size, h.size()) != 0)
    return std::nullopt;
  Secret key(shared_secret_size);
  impl::decapsulate(std::span<const std::uint8_t, impl::dk_size>(dk, decapsulation_key_size),
                    std::span<const std::uint8_t, impl::ct_size>(ciphertext),
                    std::span<std::uint8_t, impl::ss_size>(key.data(), shared_secret_size));
  return key;
}

}  // namespace crypto::mlkem768
