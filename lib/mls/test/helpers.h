// Small helpers the library's tests share.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/chacha_rng.h"
#include "mls/codec.h"

namespace mls::testing {

// A generator whose seed holds n's bytes, least significant first, and zeros after them.
inline crypto::ChaChaRng seeded(std::uint64_t n) {
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 8; ++i) seed[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return crypto::ChaChaRng(seed);
}

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

}  // namespace mls::testing
