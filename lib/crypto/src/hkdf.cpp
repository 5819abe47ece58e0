#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace crypto::hkdf {
namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

const char* digest_name(Hash hash) {
  switch (hash) {
    case Hash::sha256:
      return "SHA256";
    case Hash::sha384:
      return "SHA384";
    case Hash::sha512:
      return "SHA512";
  }
  throw std::invalid_argument("hkdf: unknown hash");
}

[[noreturn]] void fail() { throw std::runtime_error("hmac: the primitive failed"); }

// One HMAC computation over a list of pieces, written to `out` (hash_size bytes).
class Mac {
 public:
  Mac(Hash hash, std::span<const std::uint8_t> key) {
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) fail();
    ctx_.reset(EVP_MAC_CTX_new(mac.get()));
    if (!ctx_) fail();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                               OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name(hash)), 0),
                           OSSL_PARAM_construct_end()};
    // OpenSSL reads a null key as "keep the previous key"; an empty key needs a real pointer.
    static const std::uint8_t no_key = 0;
    if (EVP_MAC_init(ctx_.get(), key.empty() ? &no_key : key.data(), key.size(), params) != 1)
      fail();
  }
  void update(std::span<const std::uint8_t> data) {
    if (!data.empty() && EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) fail();
  }
  void finish(std::uint8_t* out, std::size_t size) {
    std::size_t len = 0;
    if (EVP_MAC_final(ctx_.get(), out, &len, size) != 1 || len != size) fail();
  }

 private:
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx_;
};

}  // namespace

std::size_t hash_size(Hash hash) noexcept {
  switch (hash) {
    case Hash::sha256:
      return 32;
    case Hash::sha384:
      return 48;
    case Hash::sha512:
      return 64;
  }
  return 0;
}

Bytes hmac(Hash hash, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Mac mac(hash, key);
  mac.update(data);
  Bytes out(hash_size(hash));
  mac.finish(out.data(), out.size());
  return out;
}

Secret extract(Hash hash, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  Mac mac(hash, salt);
  mac.update(ikm);
  Secret out(hash_size(hash));
  mac.finish(out.data(), out.size());
  return out;
}

Secret expand(Hash hash, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
              std::size_t length) {
  const std::size_t n = hash_size(hash);
  if (length > 255 * n) throw std::invalid_argument("hkdf: output too long");
  Secret out(length);
  Secret block(n);  // T(i-1), then T(i)
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < length; ++i) {
    Mac mac(hash, prk);
    if (i > 1) mac.update(block.view());
    mac.update(info);
    mac.update({&i, 1});
    mac.finish(block.data(), n);
    const std::size_t take = std::min(n, length - done);
    std::copy_n(block.data(), take, out.data() + done);
    done += take;
  }
  return out;
}

}  // namespace crypto::hkdf
