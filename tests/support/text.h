// Texts the tests build to probe length limits.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::test {

// `n` copies of `piece`, one after another ("" when `n` is 0).
inline std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace corvane::test
