#include "mlkem_poly.h"

#include <algorithm>
#include <array>

#include "crypto/hash.h"

namespace crypto::mlkem_internal {
namespace {

constexpr std::int32_t zeta = 17;             // the primitive 256-th root of unity mod q
constexpr std::int32_t mont = (1 << 16) % q;  // R mod q

constexpr std::int32_t pow_mod(std::int32_t base, int exp) {
  std::int64_t result = 1, b = base % q;
  for (; exp > 0; exp >>= 1) {
    if (exp & 1) result = result * b % q;
    b = b * b % q;
  }
  return static_cast<std::int32_t>(result);
}

constexpr int bit_reverse7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// q^-1 mod 2^16, as a signed 16-bit value.
constexpr std::int16_t q_inverse = [] {
  std::uint32_t x = 1;
  for (int i = 0; i < 5; ++i) x = x * (2 - q * x);  // Newton steps double the correct bits
  return static_cast<std::int16_t>(x & 0xffff);
}();
static_assert(static_cast<std::int16_t>(q * q_inverse) == 1);

// x·R mod q, centred in (-q/2, q/2], as stored for Montgomery multiplication.
constexpr std::int16_t to_mont(std::int32_t x) {
  std::int32_t v = static_cast<std::int32_t>(static_cast<std::int64_t>(x) * mont % q);
  if (v > q / 2) v -= q;
  return static_cast<std::int16_t>(v);
}

// zetas[i] = ζ^BitRev7(i) and gammas[i] = ζ^(2·BitRev7(i) + 1), both times R, computed at
// compile time from ζ = 17.
constexpr std::array<std::int16_t, 128> zetas = [] {
  std::array<std::int16_t, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = to_mont(pow_mod(zeta, bit_reverse7(i)));
  return t;
}();
constexpr std::array<std::int16_t, 128> gammas = [] {
  std::array<std::int16_t, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = to_mont(pow_mod(zeta, 2 * bit_reverse7(i) + 1));
  return t;
}();

// R^2 mod q: montgomery_reduce(x · r_squared) = x·R.
constexpr std::int16_t r_squared =
    static_cast<std::int16_t>(static_cast<std::int64_t>(mont) * mont % q);
// R^2 / 128 mod q: applied to an R^-1-scaled value it divides by 128 and removes the scaling.
constexpr std::int16_t inverse_ntt_factor =
    static_cast<std::int16_t>(static_cast<std::int64_t>(r_squared) * pow_mod(128, q - 2) % q);

// The high 16 bits of a 16×16-bit product, a form compilers turn into one vector instruction.
inline std::int16_t mulhi(std::int16_t a, std::int16_t b) {
  return static_cast<std::int16_t>((static_cast<std::int32_t>(a) * b) >> 16);
}
inline std::int16_t mullo(std::int16_t a, std::int16_t b) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(a) * b);
}

inline std::int16_t mreduce(std::int32_t a) {
  const std::int16_t t = mullo(static_cast<std::int16_t>(a), q_inverse);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * q) >> 16);
}

// a·b·R^-1 mod q. Since a·b ≡ t·q (mod 2^16), (a·b − t·q) / 2^16 is the difference of the
// two high halves, which keeps the whole computation in 16-bit lanes.
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  const std::int16_t t = mullo(mullo(a, b), q_inverse);
  return static_cast<std::int16_t>(mulhi(a, b) - mulhi(t, q));
}

// round(2^26 / q): t = round(a / q) to within one, computed without division.
constexpr std::int16_t barrett_v = ((1 << 26) + q / 2) / q;

// a − round(a·v / 2^26)·q; floor((a·v + 2^25) / 2^26) is computed as
// (high half of a·v + 2^9) >> 10, which is the same integer.
inline std::int16_t breduce(std::int16_t a) {
  const std::int16_t t = static_cast<std::int16_t>((mulhi(a, barrett_v) + (1 << 9)) >> 10);
  return static_cast<std::int16_t>(a - t * q);
}

// a + q when a is negative, without a branch. Accepts a in (-q, q).
inline std::int16_t add_q_if_negative(std::int16_t a) {
  return static_cast<std::int16_t>(a + ((a >> 15) & q));
}

// Compress_d(x) = round(2^d·x / q) mod 2^d for x in [0, q), as a multiplication by
// ceil(2^36 / q) and a shift, which is exact for every such x and d ≤ 11 (no division
// instruction, whose time may depend on its operands).
template <int d>
inline std::uint32_t compress(std::int16_t x) {
  constexpr std::uint64_t m = ((std::uint64_t{1} << 36) + q - 1) / q;
  const std::uint64_t t = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(x)) << d) + q / 2;
  return static_cast<std::uint32_t>((t * m) >> 36) & ((1u << d) - 1);
}

// Decompress_d(y) = round(q·y / 2^d).
template <int d>
inline std::int16_t decompress(std::uint32_t y) {
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(q) * y + (1u << (d - 1))) >> d);
}

// One layer of Algorithm 9 with a fixed butterfly distance, so the inner loop has a constant
// trip count and compiles to vector code.
template <int len>
inline void ntt_layer(std::int16_t* c, int& i) {
  for (int start = 0; start < n; start += 2 * len) {
    const std::int16_t z = zetas[i++];
    std::int16_t* lo = c + start;
    std::int16_t* hi = c + start + len;
    for (int j = 0; j < len; ++j) {
      const std::int16_t t = fqmul(z, hi[j]);
      hi[j] = static_cast<std::int16_t>(lo[j] - t);
      lo[j] = static_cast<std::int16_t>(lo[j] + t);
    }
  }
}

// One layer of Algorithm 10.
template <int len>
inline void inverse_ntt_layer(std::int16_t* c, int& i) {
  for (int start = 0; start < n; start += 2 * len) {
    const std::int16_t z = zetas[i--];
    std::int16_t* lo = c + start;
    std::int16_t* hi = c + start + len;
    for (int j = 0; j < len; ++j) {
      const std::int16_t t = lo[j];
      lo[j] = breduce(static_cast<std::int16_t>(t + hi[j]));
      hi[j] = fqmul(z, static_cast<std::int16_t>(hi[j] - t));
    }
  }
}

}  // namespace

void ntt(Poly& f) {
  std::int16_t* c = f.c.data();
  int i = 1;
  ntt_layer<128>(c, i);
  ntt_layer<64>(c, i);
  ntt_layer<32>(c, i);
  ntt_layer<16>(c, i);
  ntt_layer<8>(c, i);
  ntt_layer<4>(c, i);
  ntt_layer<2>(c, i);
  // Each layer grows the bound by less than q: |c| < 8q here, inside int16.
  for (int j = 0; j < n; ++j) c[j] = breduce(c[j]);
}

void inverse_ntt(Poly& f) {
  std::int16_t* c = f.c.data();
  int i = 127;
  inverse_ntt_layer<2>(c, i);
  inverse_ntt_layer<4>(c, i);
  inverse_ntt_layer<8>(c, i);
  inverse_ntt_layer<16>(c, i);
  inverse_ntt_layer<32>(c, i);
  inverse_ntt_layer<64>(c, i);
  inverse_ntt_layer<128>(c, i);
  for (int j = 0; j < n; ++j) c[j] = fqmul(c[j], inverse_ntt_factor);
}

void multiply_accumulate(Poly& r, std::span<const Poly> a, std::span<const Poly> b) {
  // BaseCaseMultiply: (a0 + a1·X)(b0 + b1·X) mod (X^2 − γ), summed over the vectors in 32-bit
  // accumulators. The sums stay below k·2q² < q·2^15 for k = 3 and |inputs| ≤ q, within
  // Montgomery reduction's range, so each output is reduced once.
  std::array<std::int32_t, n / 2> even{}, odd{};
  for (std::size_t j = 0; j < a.size(); ++j) {
    const auto& x = a[j].c;
    const auto& y = b[j].c;
    for (int i = 0; i < n / 2; ++i) {
      const std::int16_t a0 = x[2 * i], a1 = x[2 * i + 1], b0 = y[2 * i], b1 = y[2 * i + 1];
      even[i] +=
          static_cast<std::int32_t>(a0) * b0 + static_cast<std::int32_t>(fqmul(a1, b1)) * gammas[i];
      odd[i] += static_cast<std::int32_t>(a0) * b1 + static_cast<std::int32_t>(a1) * b0;
    }
  }
  for (int i = 0; i < n / 2; ++i) {
    r.c[2 * i] = mreduce(even[i]);
    r.c[2 * i + 1] = mreduce(odd[i]);
  }
}

void to_montgomery(Poly& f) {
  for (auto& x : f.c) x = fqmul(x, r_squared);
}

void add(Poly& r, const Poly& a) {
  for (int i = 0; i < n; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void subtract(Poly& r, const Poly& a) {
  for (int i = 0; i < n; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] - a.c[i]);
}

void normalize(Poly& f) {
  for (auto& x : f.c) x = add_q_if_negative(breduce(x));
}

void sample_ntt(Poly& f, std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i) {
  std::array<std::uint8_t, 34> seed;
  std::copy(rho.begin(), rho.end(), seed.begin());
  seed[32] = j;
  seed[33] = i;
  // Three blocks give 336 candidates for 256 places: enough with probability about 99%.
  Shake128Stream xof(seed, 3 * 168);
  std::array<std::uint8_t, 168> block;
  // Each candidate is stored, and kept by advancing the count only when it is below q; the
  // spare places take the candidates written past the end. (The input is public; this avoids
  // mispredicted branches, not a leak.)
  std::array<std::int16_t, n + 2> out;
  int count = 0;
  while (count < n) {
    xof.read(block);
    for (std::size_t b = 0; b < block.size() && count < n; b += 3) {
      const int d1 = block[b] | ((block[b + 1] & 0x0f) << 8);
      const int d2 = (block[b + 1] >> 4) | (block[b + 2] << 4);
      out[count] = static_cast<std::int16_t>(d1);
      count += d1 < q;
      out[count] = static_cast<std::int16_t>(d2);
      count += d2 < q;
    }
  }
  std::copy_n(out.begin(), n, f.c.begin());
}

void sample_cbd2(Poly& f, std::span<const std::uint8_t, 128> bytes) {
  // Coefficient i is (b[4i] + b[4i+1]) − (b[4i+2] + b[4i+3]) over the bits b of the input,
  // so each byte gives two coefficients.
  for (int i = 0; i < n / 2; ++i) {
    const unsigned byte = bytes[i];
    const unsigned pairs = (byte & 0x55u) + ((byte >> 1) & 0x55u);  // four 2-bit sums
    f.c[2 * i] =
        static_cast<std::int16_t>(static_cast<int>(pairs & 3) - static_cast<int>((pairs >> 2) & 3));
    f.c[2 * i + 1] = static_cast<std::int16_t>(static_cast<int>((pairs >> 4) & 3) -
                                               static_cast<int>(pairs >> 6));
  }
}

void encode12(std::span<std::uint8_t, 384> out, const Poly& f) {
  for (int i = 0; i < n / 2; ++i) {
    const std::uint16_t a = static_cast<std::uint16_t>(f.c[2 * i]);
    const std::uint16_t b = static_cast<std::uint16_t>(f.c[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

void decode12(Poly& f, std::span<const std::uint8_t, 384> in) {
  for (int i = 0; i < n / 2; ++i) {
    const int a = in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8);
    const int b = (in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4);
    // Values up to 4095: Barrett reduction maps them into (-q/2, q/2).
    f.c[2 * i] = breduce(static_cast<std::int16_t>(a));
    f.c[2 * i + 1] = breduce(static_cast<std::int16_t>(b));
  }
}

bool is_reduced_encoding(std::span<const std::uint8_t, 384> in) {
  bool ok = true;
  for (int i = 0; i < n / 2; ++i) {
    const int a = in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8);
    const int b = (in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4);
    ok = ok && a < q && b < q;
  }
  return ok;
}

void compress_encode10(std::span<std::uint8_t, 320> out, const Poly& f) {
  // Four 10-bit values fill five bytes, least significant bit first.
  for (int i = 0; i < n / 4; ++i) {
    const std::uint32_t t0 = compress<10>(f.c[4 * i]), t1 = compress<10>(f.c[4 * i + 1]);
    const std::uint32_t t2 = compress<10>(f.c[4 * i + 2]), t3 = compress<10>(f.c[4 * i + 3]);
    out[5 * i] = static_cast<std::uint8_t>(t0);
    out[5 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 2));
    out[5 * i + 2] = static_cast<std::uint8_t>((t1 >> 6) | (t2 << 4));
    out[5 * i + 3] = static_cast<std::uint8_t>((t2 >> 4) | (t3 << 6));
    out[5 * i + 4] = static_cast<std::uint8_t>(t3 >> 2);
  }
}

void decode_decompress10(Poly& f, std::span<const std::uint8_t, 320> in) {
  for (int i = 0; i < n / 4; ++i) {
    const std::uint32_t b0 = in[5 * i], b1 = in[5 * i + 1], b2 = in[5 * i + 2], b3 = in[5 * i + 3],
                        b4 = in[5 * i + 4];
    f.c[4 * i] = decompress<10>((b0 | (b1 << 8)) & 0x3ff);
    f.c[4 * i + 1] = decompress<10>(((b1 >> 2) | (b2 << 6)) & 0x3ff);
    f.c[4 * i + 2] = decompress<10>(((b2 >> 4) | (b3 << 4)) & 0x3ff);
    f.c[4 * i + 3] = decompress<10>(((b3 >> 6) | (b4 << 2)) & 0x3ff);
  }
}

void compress_encode4(std::span<std::uint8_t, 128> out, const Poly& f) {
  for (int i = 0; i < n / 2; ++i)
    out[i] =
        static_cast<std::uint8_t>(compress<4>(f.c[2 * i]) | (compress<4>(f.c[2 * i + 1]) << 4));
}

void decode_decompress4(Poly& f, std::span<const std::uint8_t, 128> in) {
  for (int i = 0; i < n / 2; ++i) {
    f.c[2 * i] = decompress<4>(in[i] & 0x0fu);
    f.c[2 * i + 1] = decompress<4>(in[i] >> 4);
  }
}

void message_to_poly(Poly& f, std::span<const std::uint8_t, 32> m) {
  // Decompress_1(1) = round(q/2) = 1665; the bit becomes an all-ones or all-zero mask.
  for (int i = 0; i < n; ++i) {
    const std::int16_t bit = static_cast<std::int16_t>((m[i / 8] >> (i % 8)) & 1);
    f.c[i] = static_cast<std::int16_t>(-bit & ((q + 1) / 2));
  }
}

void poly_to_message(std::span<std::uint8_t, 32> m, const Poly& f) {
  for (int i = 0; i < 32; ++i) {
    std::uint32_t byte = 0;
    for (int b = 0; b < 8; ++b) byte |= compress<1>(f.c[8 * i + b]) << b;
    m[i] = static_cast<std::uint8_t>(byte);
  }
}

}  // namespace crypto::mlkem_internal
