// Small text checks shared by the endpoints that take user-written text.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::testserver {

// The number of Unicode scalar values in UTF-8 text (the parser has checked the encoding).
inline std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace corvane::testserver
