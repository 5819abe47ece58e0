#include "crypto/hash.h"

#include <openssl/sha.h>

namespace crypto {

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

}  // namespace crypto
