#include "crypto/ed25519.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "crypto/random.h"

namespace crypto::ed25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

Pkey private_key(const Secret& seed) {
  if (seed.size() != 32) throw std::runtime_error("ed25519: a private key is 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) throw std::runtime_error("ed25519: bad private key");
  return key;
}

// Little-endian 32-byte constants.
constexpr std::array<std::uint8_t, 32> order_l = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

std::array<std::uint8_t, 32> field_p_plus(int delta) {
  std::array<std::uint8_t, 32> p;
  p.fill(0xff);
  p[0] = static_cast<std::uint8_t>(0xed + delta);
  p[31] = 0x7f;
  return p;
}

// The y coordinates (sign bit cleared) of points of order 1, 2, 4 and 8, plus the
// non-canonical encodings of 0 and 1.
const std::array<std::array<std::uint8_t, 32>, 7>& small_order_ys() {
  static const std::array<std::array<std::uint8_t, 32>, 7> ys = [] {
    std::array<std::array<std::uint8_t, 32>, 7> v{};
    v[0] = {};  // 0
    v[1] = {};  // 1
    v[1][0] = 1;
    v[2] = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
            0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
            0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
    v[3] = {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
            0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
            0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};
    v[4] = field_p_plus(-1);
    v[5] = field_p_plus(0);
    v[6] = field_p_plus(1);
    return v;
  }();
  return ys;
}

std::array<std::uint8_t, 32> y_of(std::span<const std::uint8_t, 32> encoding) {
  std::array<std::uint8_t, 32> y;
  std::copy(encoding.begin(), encoding.end(), y.begin());
  y[31] &= 0x7f;
  return y;
}

// a < b for little-endian numbers of equal length.
bool less_le(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

}  // namespace

Secret generate() { return random_secret(32); }

PublicKey public_key(const Secret& seed) {
  Pkey key = private_key(seed);
  PublicKey out;
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("ed25519: cannot derive the public key");
  return out;
}

Signature sign(const Secret& seed, std::span<const std::uint8_t> message) {
  Pkey key = private_key(seed);
  MdCtx ctx(EVP_MD_CTX_new());
  Signature sig;
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size())
    throw std::runtime_error("ed25519: signing failed");
  return sig;
}

bool is_small_order(std::span<const std::uint8_t, 32> encoding) {
  const auto y = y_of(encoding);
  const auto& ys = small_order_ys();
  return std::find(ys.begin(), ys.end(), y) != ys.end();
}

bool is_canonical_point(std::span<const std::uint8_t, 32> encoding) {
  const auto y = y_of(encoding);
  const auto p = field_p_plus(0);
  return less_le(y, p);
}

bool is_canonical_scalar(std::span<const std::uint8_t, 32> scalar) {
  return less_le(scalar, order_l);
}

bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  const std::span<const std::uint8_t, 32> a(public_key.data(), 32);
  const std::span<const std::uint8_t, 32> r(signature.data(), 32);
  const std::span<const std::uint8_t, 32> s(signature.data() + 32, 32);
  if (is_small_order(a) || is_small_order(r)) return false;
  if (!is_canonical_point(a) || !is_canonical_point(r) || !is_canonical_scalar(s)) return false;
  // OpenSSL checks that A decompresses and that the encoding of [s]B − [h]A equals R byte
  // for byte: the cofactorless equation.
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace crypto::ed25519
