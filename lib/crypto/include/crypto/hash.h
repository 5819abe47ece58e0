// Hash functions over byte strings. Pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;

Digest32 sha256(std::span<const std::uint8_t> data);
Digest32 sha256(std::string_view data);
Digest64 sha512(std::span<const std::uint8_t> data);

}  // namespace crypto
