// Small Unicode questions the core asks of typed text, answered with utf8proc. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::unicode {

// Unicode's White_Space property: the space, line and paragraph separators, and the control
// characters tab to carriage return and next line.
bool is_white_space(std::int32_t code_point);

// Calls `f` with each code point of a UTF-8 text and its bytes, in order; a byte that starts
// no valid sequence comes on its own as -1.
void for_each_code_point(std::string_view text,
                         const std::function<void(std::int32_t, std::string_view)>& f);

// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string replace_invalid(std::string_view text);

// The number of code points (invalid bytes counting one each).
std::size_t scalar_count(std::string_view text);

// The text with White_Space characters removed at both ends.
std::string_view trim_white_space(std::string_view text);

// The text with every character replaced by its simple lower-case mapping; bytes that aren't
// UTF-8 are kept as they are.
std::string to_lower(std::string_view text);

}  // namespace corvane::unicode
