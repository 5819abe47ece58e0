#include "crypto/chacha_rng.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "crypto/random.h"

namespace crypto {
namespace {

// 2^32 blocks of 64 bytes: past this the 32-bit block counter would wrap.
constexpr std::uint64_t stream_limit = std::uint64_t{1} << 38;

}  // namespace

void OsRandom::fill(std::span<std::uint8_t> out) { random_fill(out); }

void ChaChaRng::CtxFree::operator()(evp_cipher_ctx_st* c) const noexcept {
  EVP_CIPHER_CTX_free(c);  // also cleanses the key schedule
}

ChaChaRng::ChaChaRng(std::span<const std::uint8_t, seed_size> seed) : ctx_(EVP_CIPHER_CTX_new()) {
  // OpenSSL's 16-byte IV is the 4-byte little-endian block counter followed by the nonce.
  const std::array<std::uint8_t, 16> iv{};
  if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), EVP_chacha20(), nullptr, seed.data(), iv.data()) != 1)
    throw std::runtime_error("chacha rng: cannot set up the cipher");
}

ChaChaRng ChaChaRng::from_os() {
  std::array<std::uint8_t, seed_size> seed;
  struct Wiper {
    std::array<std::uint8_t, seed_size>& s;
    ~Wiper() { wipe(s.data(), s.size()); }
  } wiper{seed};
  random_fill(seed);
  return ChaChaRng(seed);
}

ChaChaRng::~ChaChaRng() = default;

void ChaChaRng::fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  std::memset(out.data(), 0, out.size());
  std::lock_guard lock(mutex_);
  if (out.size() > stream_limit - produced_)
    throw std::runtime_error("chacha rng: the stream is exhausted");
  // The keystream is the encryption of zero bytes; OpenSSL keeps partial blocks between calls.
  for (std::span<std::uint8_t> rest = out; !rest.empty();) {
    const std::size_t n = std::min<std::size_t>(rest.size(), INT_MAX);
    int len = 0;
    if (EVP_EncryptUpdate(ctx_.get(), rest.data(), &len, rest.data(), static_cast<int>(n)) != 1 ||
        len != static_cast<int>(n)) {
      wipe(out.data(), out.size());
      produced_ = stream_limit;  // the stream position is unknown now: give nothing more
      throw std::runtime_error("chacha rng: the cipher failed");
    }
    rest = rest.subspan(n);
  }
  produced_ += out.size();
}

}  // namespace crypto
