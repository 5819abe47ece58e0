#include "core/unicode.h"

#include <utf8proc.h>

#include <utility>

namespace corvane::unicode {

bool is_white_space(std::int32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  const auto category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

namespace {

// The code point at the start of `text` and its length; an invalid byte counts as one
// character that is never white space.
std::pair<std::int32_t, std::size_t> first_char(std::string_view text) {
  utf8proc_int32_t cp;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                  static_cast<utf8proc_ssize_t>(text.size()), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

}  // namespace

void for_each_code_point(std::string_view text,
                         const std::function<void(std::int32_t, std::string_view)>& f) {
  for (std::size_t at = 0; at < text.size();) {
    const auto [cp, n] = first_char(text.substr(at));
    f(cp, text.substr(at, n));
    at += n;
  }
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](std::int32_t cp, std::string_view bytes) {
    out += cp < 0 ? std::string_view("\xEF\xBF\xBD") : bytes;
  });
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for_each_code_point(text, [&](std::int32_t, std::string_view) { ++n; });
  return n;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [cp, n] = first_char(text);
    if (!is_white_space(cp)) break;
    text.remove_prefix(n);
  }
  // Walk forward remembering where the last non-space character ended, so multi-byte
  // characters are never split.
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto [cp, n] = first_char(text.substr(at));
    at += n;
    if (!is_white_space(cp)) end = at;
  }
  return text.substr(0, end);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [cp, n] = first_char(text.substr(at));
    if (cp < 0) {
      out.push_back(text[at]);
    } else {
      utf8proc_uint8_t buf[4];
      const auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    at += n;
  }
  return out;
}

}  // namespace corvane::unicode
