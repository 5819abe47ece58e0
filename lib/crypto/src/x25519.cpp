#include "crypto/x25519.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace crypto::x25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A private key object for derivation only. EVP_PKEY_new_raw_private_key would compute the
// matching public key, a second scalar multiplication that derivation never reads; importing
// the scalar together with a stand-in public value skips it (OpenSSL does not check that an
// imported pair matches, and derivation uses the scalar and the peer's key only).
Pkey derivation_key(std::span<const std::uint8_t, 32> scalar,
                    std::span<const std::uint8_t, 32> stand_in) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                        const_cast<std::uint8_t*>(scalar.data()), 32),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(stand_in.data()), 32),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, const_cast<OSSL_PARAM*>(params)) != 1)
    return nullptr;
  return Pkey(key);
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> shared(std::span<const std::uint8_t, 32> scalar,
                                                   std::span<const std::uint8_t, 32> point) {
  Pkey priv = derivation_key(scalar, point);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32));
  PkeyCtx ctx(priv ? EVP_PKEY_CTX_new(priv.get(), nullptr) : nullptr);
  if (!priv || !peer || !ctx) throw std::runtime_error("x25519: cannot set up the derivation");
  std::array<std::uint8_t, 32> out;
  std::size_t len = out.size();
  // OpenSSL fails the derivation when the result is all zero.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return std::nullopt;
  return out;
}

std::array<std::uint8_t, 32> public_key(std::span<const std::uint8_t, 32> scalar) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32));
  std::array<std::uint8_t, 32> out;
  std::size_t len = out.size();
  if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("x25519: cannot derive the public key");
  return out;
}

}  // namespace crypto::x25519
