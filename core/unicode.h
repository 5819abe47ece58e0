// Small Unicode questions the core asks of typed text, answered with utf8proc. Pure.
#pragma once

#include <cstdint>

namespace corvane::unicode {

// Unicode's White_Space property: the space, line and paragraph separators, and the control
// characters tab to carriage return and next line.
bool is_white_space(std::int32_t code_point);

}  // namespace corvane::unicode
