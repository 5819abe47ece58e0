// Bytes that differ from place to place, made cheaply (xorshift64): large test files from the
// system's random source would take longer than what the test measures.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/error.h"

namespace corvane::test {

inline Bytes pattern(std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, size - i));
  }
  return out;
}

}  // namespace corvane::test
