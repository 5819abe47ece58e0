// Polynomial arithmetic of ML-KEM (FIPS 203 §4): the ring R_q = Z_q[X]/(X^256 + 1) with
// q = 3329, its number-theoretic transform, sampling, compression and byte encodings.
// Internal to lib_crypto. Everything here runs in time independent of coefficient values,
// except sample_ntt, whose input (the public seed rho) is not secret. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto::mlkem_internal {

inline constexpr int n = 256;
inline constexpr int q = 3329;

// Coefficients are kept as signed 16-bit values congruent to the true value mod q. Functions
// say which range they accept and give; "reduced" means in [0, q).
struct Poly {
  std::array<std::int16_t, n> c;
};

// Montgomery arithmetic uses R = 2^16.

// NTT (FIPS 203 Algorithm 9). Accepts |c| < q; gives |c| < q (Barrett-reduced).
void ntt(Poly& f);
// Inverse NTT (Algorithm 10) of an input scaled by R^-1 (as multiply_accumulate gives), so the
// output is the plain inverse transform. Accepts |c| < q; gives |c| < q.
void inverse_ntt(Poly& f);

// r = Σ_j a[j] × b[j] in the NTT domain (MultiplyNTTs, Algorithm 11, summed), scaled by R^-1.
// Accepts |c| ≤ q on both sides; gives |c| < q.
void multiply_accumulate(Poly& r, std::span<const Poly> a, std::span<const Poly> b);
// f·R mod q per coefficient (undoes the R^-1 of multiply_accumulate). Gives |c| < q.
void to_montgomery(Poly& f);

void add(Poly& r, const Poly& a);       // r += a, no reduction
void subtract(Poly& r, const Poly& a);  // r -= a, no reduction
// Maps every coefficient to [0, q). Accepts any int16 value.
void normalize(Poly& f);

// SampleNTT (Algorithm 7) from SHAKE128(rho || j || i). Gives reduced coefficients.
void sample_ntt(Poly& f, std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i);
// SamplePolyCBD_2 (Algorithm 8, η = 2) of 128 bytes. Gives c in [-2, 2].
void sample_cbd2(Poly& f, std::span<const std::uint8_t, 128> bytes);

// ByteEncode12 of a reduced polynomial into 384 bytes, and ByteDecode12 (values reduced mod q,
// then |c| < q). `is_reduced_encoding` tells whether all 256 12-bit values are below q.
void encode12(std::span<std::uint8_t, 384> out, const Poly& f);
void decode12(Poly& f, std::span<const std::uint8_t, 384> in);
bool is_reduced_encoding(std::span<const std::uint8_t, 384> in);

// ByteEncode_d(Compress_d(f)) of a reduced polynomial and Decompress_d(ByteDecode_d(·)) for the
// ciphertext widths d = 10 (u) and d = 4 (v). Decompression gives reduced coefficients.
void compress_encode10(std::span<std::uint8_t, 320> out, const Poly& f);
void decode_decompress10(Poly& f, std::span<const std::uint8_t, 320> in);
void compress_encode4(std::span<std::uint8_t, 128> out, const Poly& f);
void decode_decompress4(Poly& f, std::span<const std::uint8_t, 128> in);

// Decompress_1(ByteDecode_1(m)) and ByteEncode_1(Compress_1(f)) for a reduced f.
void message_to_poly(Poly& f, std::span<const std::uint8_t, 32> m);
void poly_to_message(std::span<std::uint8_t, 32> m, const Poly& f);

}  // namespace crypto::mlkem_internal
