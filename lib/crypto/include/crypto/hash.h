// Hash functions over byte strings: SHA-2, SHA-3, the SHAKE extendable-output functions
// (FIPS 202) and BLAKE2b-512 (RFC 7693), all through OpenSSL. Pure and thread-safe; a
// `Shake128Stream` object is not thread-safe by itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace crypto {

using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;

Digest32 sha256(std::span<const std::uint8_t> data);
Digest32 sha256(std::string_view data);
Digest64 sha512(std::span<const std::uint8_t> data);

// SHA3-256 and SHA3-512. Throw std::runtime_error only when OpenSSL fails.
Digest32 sha3_256(std::span<const std::uint8_t> data);
Digest64 sha3_512(std::span<const std::uint8_t> data);

// BLAKE2b with its full 64-byte output and no key. Throws std::runtime_error only when OpenSSL
// fails.
Digest64 blake2b512(std::span<const std::uint8_t> data);

// SHAKE128 and SHAKE256 of `data`, `out.size()` bytes long (the output span gives the length,
// so secrets can be written straight into a wiping buffer), or `length` bytes as a new vector.
void shake128(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
void shake256(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
std::vector<std::uint8_t> shake128(std::span<const std::uint8_t> data, std::size_t length);
std::vector<std::uint8_t> shake256(std::span<const std::uint8_t> data, std::size_t length);

// Reads SHAKE128 output incrementally, as rejection sampling needs. OpenSSL 3.0 has no
// EVP_DigestSqueeze and ends an XOF with a single EVP_DigestFinalXOF call, so the stream
// squeezes `initial` bytes at once (whole 168-byte blocks are the efficient choice) and, when a
// reader wants more than is left, squeezes the input again at twice the length and carries on
// where it was. SHAKE output of any length is a prefix of the longer output, so the bytes read
// are those of one continuous squeeze. Input and output are treated as public (not wiped).
class Shake128Stream {
 public:
  explicit Shake128Stream(std::span<const std::uint8_t> input, std::size_t initial = 3 * 168);

  // The next `out.size()` bytes of output.
  void read(std::span<std::uint8_t> out);

 private:
  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> buffer_;
  std::size_t position_ = 0;
};

}  // namespace crypto
