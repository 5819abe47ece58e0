// RFC 4648 base32 without padding, most significant bit first: identity IDs carry it in lower
// case, link codes in upper case.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::base32 {

enum class Case { lower, upper };

std::string encode(std::span<const std::uint8_t> bytes, Case letters);

// The inverse of `encode` for upper-case text. Nothing for a character outside the alphabet, a
// length that no byte count encodes to, or a last character whose unused bits aren't zero
// (the encoder never writes one, so such a text was mistyped).
std::optional<Bytes> decode_upper(std::string_view text);

}  // namespace corvane::base32
