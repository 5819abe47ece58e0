// ML-KEM-768's deterministic algorithms (FIPS 203 §6) on fixed-size buffers, without the input
// checks of §7, for the public wrappers in mlkem.cpp and for X-Wing. Internal to lib_crypto.
// Constant-time in secret data. Thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace crypto::mlkem_internal {

inline constexpr std::size_t ek_size = 1184, dk_size = 2400, ct_size = 1088, ss_size = 32;

// ML-KEM.KeyGen_internal(d, z).
void keygen(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
            std::span<std::uint8_t, ek_size> ek, std::span<std::uint8_t, dk_size> dk);
// ML-KEM.Encaps_internal(ek, m) for an ek that passed the modulus check.
void encapsulate(std::span<const std::uint8_t, ek_size> ek, std::span<const std::uint8_t, 32> m,
                 std::span<std::uint8_t, ct_size> c, std::span<std::uint8_t, ss_size> k);
// ML-KEM.Decaps_internal(dk, c), with implicit rejection.
void decapsulate(std::span<const std::uint8_t, dk_size> dk,
                 std::span<const std::uint8_t, ct_size> c, std::span<std::uint8_t, ss_size> k);
// The modulus check of FIPS 203 §7.2 on a correctly sized key.
bool modulus_check(std::span<const std::uint8_t, ek_size> ek);

}  // namespace crypto::mlkem_internal
