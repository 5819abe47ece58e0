// The operating system's random source, through OpenSSL's generator. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/secret.h"

namespace crypto {

// Fills `out` with random bytes; throws std::runtime_error when the source fails.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t size);
Secret random_secret(std::size_t size);

}  // namespace crypto
