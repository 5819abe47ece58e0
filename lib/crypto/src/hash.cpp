#include "crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace crypto {
namespace {

struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetching an algorithm is costly in OpenSSL 3, so each is fetched once and kept for the life
// of the process (a fetched EVP_MD is safe to share between threads).
EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("hash: OpenSSL lacks ") + name);
  return md;
}

const EVP_MD* md_sha3_256() {
  static const std::unique_ptr<EVP_MD, MdFree> md(fetched("SHA3-256"));
  return md.get();
}
const EVP_MD* md_sha3_512() {
  static const std::unique_ptr<EVP_MD, MdFree> md(fetched("SHA3-512"));
  return md.get();
}
const EVP_MD* md_blake2b512() {
  static const std::unique_ptr<EVP_MD, MdFree> md(fetched("BLAKE2B-512"));
  return md.get();
}
const EVP_MD* md_shake128() {
  static const std::unique_ptr<EVP_MD, MdFree> md(fetched("SHAKE128"));
  return md.get();
}
const EVP_MD* md_shake256() {
  static const std::unique_ptr<EVP_MD, MdFree> md(fetched("SHAKE256"));
  return md.get();
}

// A fresh context per call: freeing it wipes the Keccak state, which would otherwise keep
// enough to recover a secret input.
void digest(const EVP_MD* md, std::span<const std::uint8_t> data, std::span<std::uint8_t> out,
            bool xof) {
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
                  (xof ? EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1
                       : EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size());
  if (!ok) throw std::runtime_error("hash: OpenSSL failed");
}

}  // namespace

Digest32 sha256(std::span<const std::uint8_t> data) {
  Digest32 out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Digest32 sha256(std::string_view data) {
  return sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

Digest64 sha512(std::span<const std::uint8_t> data) {
  Digest64 out;
  SHA512(data.data(), data.size(), out.data());
  return out;
}

Digest32 sha3_256(std::span<const std::uint8_t> data) {
  Digest32 out;
  digest(md_sha3_256(), data, out, false);
  return out;
}

Digest64 sha3_512(std::span<const std::uint8_t> data) {
  Digest64 out;
  digest(md_sha3_512(), data, out, false);
  return out;
}

Digest64 blake2b512(std::span<const std::uint8_t> data) {
  Digest64 out;
  digest(md_blake2b512(), data, out, false);
  return out;
}

void shake128(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  digest(md_shake128(), data, out, true);
}

void shake256(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  digest(md_shake256(), data, out, true);
}

std::vector<std::uint8_t> shake128(std::span<const std::uint8_t> data, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  shake128(data, std::span<std::uint8_t>(out));
  return out;
}

std::vector<std::uint8_t> shake256(std::span<const std::uint8_t> data, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  shake256(data, std::span<std::uint8_t>(out));
  return out;
}

Shake128Stream::Shake128Stream(std::span<const std::uint8_t> input, std::size_t initial)
    : input_(input.begin(), input.end()), buffer_(std::max<std::size_t>(initial, 1)) {
  shake128(input_, std::span<std::uint8_t>(buffer_));
}

void Shake128Stream::read(std::span<std::uint8_t> out) {
  if (out.size() > buffer_.size() - position_) {
    std::size_t size = buffer_.size();
    while (out.size() > size - position_) size *= 2;
    buffer_.resize(size);
    shake128(input_, std::span<std::uint8_t>(buffer_));
  }
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(position_), out.size(), out.begin());
  position_ += out.size();
}

}  // namespace crypto
