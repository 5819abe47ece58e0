// Argon2id (RFC 9106, version 0x13) through libargon2. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

#include "crypto/secret.h"

namespace crypto::argon2 {

// libargon2 refused the parameters or failed; what() is its own message.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Params {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t lanes = 0;
};

// `length` bytes of Argon2id over the password; secret and associated data may be empty.
Secret argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                const Params& params, std::size_t length, std::span<const std::uint8_t> secret = {},
                std::span<const std::uint8_t> associated = {});

}  // namespace crypto::argon2
