#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace crypto {

void random_fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = out.size() > INT_MAX ? INT_MAX : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
      throw std::runtime_error("the random source failed");
    out = out.subspan(n);
  }
}

Bytes random_bytes(std::size_t size) {
  Bytes out(size);
  random_fill(out);
  return out;
}

Secret random_secret(std::size_t size) {
  Secret out(size);
  random_fill({out.data(), out.size()});
  return out;
}

}  // namespace crypto
