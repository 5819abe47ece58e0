#include "crypto/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

namespace crypto::aes_gcm {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* cipher_for(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

bool fits(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Sets up a context for one operation; null when a size is wrong or OpenSSL fails.
Ctx start(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
          std::span<const std::uint8_t> aad) {
  const EVP_CIPHER* cipher = cipher_for(key.size());
  if (cipher == nullptr || nonce.size() != nonce_size || !fits(aad.size())) return nullptr;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  int len = 0;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1)
    return nullptr;
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return nullptr;
  return ctx;
}

}  // namespace

Bytes seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  Ctx ctx = start(true, key, nonce, aad);
  if (!ctx || !fits(plaintext.size())) throw std::runtime_error("aes-gcm: cannot encrypt");
  Bytes out(plaintext.size() + tag_size);
  int len = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1)
    throw std::runtime_error("aes-gcm: cannot encrypt");
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size,
                          out.data() + plaintext.size()) != 1)
    throw std::runtime_error("aes-gcm: cannot encrypt");
  return out;
}

std::optional<Bytes> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < tag_size || !fits(sealed.size())) return std::nullopt;
  Ctx ctx = start(false, key, nonce, aad);
  if (!ctx) return std::nullopt;
  const std::size_t n = sealed.size() - tag_size;
  Bytes out(n);
  int len = 0;
  if (n > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1)
    return std::nullopt;
  Bytes tag(sealed.begin() + n, sealed.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) != 1)
    return std::nullopt;
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
    wipe(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

Sealer::Sealer(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
               std::span<const std::uint8_t> aad) {
  Ctx ctx = start(true, key, nonce, aad);
  if (!ctx) throw std::runtime_error("aes-gcm: cannot encrypt");
  ctx_ = ctx.release();
}

Sealer::~Sealer() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

void Sealer::update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (done_ || out.size() < in.size()) throw std::runtime_error("aes-gcm: cannot encrypt");
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  // OpenSSL takes int lengths, so a large piece goes in several calls.
  constexpr std::size_t step = std::size_t{1} << 30;
  for (std::size_t at = 0; at < in.size(); at += step) {
    const std::size_t n = std::min(step, in.size() - at);
    int len = 0;
    if (EVP_EncryptUpdate(ctx, out.data() + at, &len, in.data() + at, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(len) != n)
      throw std::runtime_error("aes-gcm: cannot encrypt");
  }
}

std::array<std::uint8_t, tag_size> Sealer::finish() {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  std::array<std::uint8_t, tag_size> tag{};
  std::uint8_t rest[16];
  int fin = 0;
  if (done_ || EVP_EncryptFinal_ex(ctx, rest, &fin) != 1 || fin != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tag_size, tag.data()) != 1)
    throw std::runtime_error("aes-gcm: cannot encrypt");
  done_ = true;
  return tag;
}

}  // namespace crypto::aes_gcm
