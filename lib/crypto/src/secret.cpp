#include "crypto/secret.h"

#include <openssl/crypto.h>

namespace crypto {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

bool Secret::operator==(const Secret& o) const noexcept {
  return b_.size() == o.b_.size() && CRYPTO_memcmp(b_.data(), o.b_.data(), b_.size()) == 0;
}

}  // namespace crypto
