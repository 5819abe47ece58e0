// Reading published vector files and hex in the core tests.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::test {

// The text of a file below the shared vectors folder; a missing file fails loudly.
std::string read_vector_file(const std::string& relative);

Bytes from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace corvane::test
