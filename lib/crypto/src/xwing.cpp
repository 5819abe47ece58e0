#include "crypto/xwing.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "mlkem_internal.h"

namespace crypto::xwing {
namespace {

namespace mlkem = crypto::mlkem_internal;

constexpr std::size_t x_size = 32;
constexpr std::array<std::uint8_t, 6> label = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};  // "\.//^\"
static_assert(public_key_size == mlkem::ek_size + x_size);
static_assert(ciphertext_size == mlkem::ct_size + x_size);

using Point = std::array<std::uint8_t, 32>;

// The draft's X25519 is RFC 7748's function without the all-zero check; the ML-KEM half keeps
// the combined secret sound when a small-order point makes it zero. OpenSSL refuses to derive
// an all-zero result, so a refusal is checked before zero is used: a clamped scalar is a
// multiple of 8, so the result is zero exactly when the point's order divides 8 (but for a
// 2^-250 chance), and then the probe scalar 2^254 (all-zero bytes, clamped) gives zero too,
// while it gives zero for no point of larger order. Anything else is a failure of OpenSSL.
Point x25519_raw(std::span<const std::uint8_t, 32> scalar,
                 std::span<const std::uint8_t, 32> point) {
  Point out{};
  if (auto shared = x25519::shared(scalar, point)) {
    out = *shared;
    wipe(shared->data(), shared->size());
    return out;
  }
  constexpr std::array<std::uint8_t, 32> probe{};
  if (x25519::shared(probe, point)) throw std::runtime_error("x-wing: X25519 failed");
  return out;
}

// The expanded decapsulation key: sk_M (2400 bytes), sk_X, pk_M and pk_X.
struct Expanded {
  Secret dk_m{mlkem::dk_size};
  Secret sk_x{x_size};
  Bytes pk{Bytes(public_key_size)};  // pk_M || pk_X
};

// expandDecapsulationKey: SHAKE256(seed, 96) gives d, z and sk_X.
Expanded expand(const Secret& seed) {
  if (seed.size() != seed_size) throw std::invalid_argument("x-wing: a seed is 32 bytes");
  Secret wide(96);
  shake256(seed.view(), {wide.data(), wide.size()});
  Expanded e;
  mlkem::keygen(std::span<const std::uint8_t, 32>(wide.data(), 32),
                std::span<const std::uint8_t, 32>(wide.data() + 32, 32),
                std::span<std::uint8_t, mlkem::ek_size>(e.pk.data(), mlkem::ek_size),
                std::span<std::uint8_t, mlkem::dk_size>(e.dk_m.data(), mlkem::dk_size));
  std::copy_n(wide.data() + 64, x_size, e.sk_x.data());
  const Point pk_x = x25519::public_key(std::span<const std::uint8_t, 32>(e.sk_x.data(), 32));
  std::copy(pk_x.begin(), pk_x.end(), e.pk.begin() + mlkem::ek_size);
  return e;
}

// Combiner: SHA3-256(ss_M || ss_X || ct_X || pk_X || XWingLabel).
Secret combine(std::span<const std::uint8_t, 32> ss_m, std::span<const std::uint8_t, 32> ss_x,
               std::span<const std::uint8_t, 32> ct_x, std::span<const std::uint8_t, 32> pk_x) {
  Secret in(4 * 32 + label.size());
  std::uint8_t* p = in.data();
  p = std::copy(ss_m.begin(), ss_m.end(), p);
  p = std::copy(ss_x.begin(), ss_x.end(), p);
  p = std::copy(ct_x.begin(), ct_x.end(), p);
  p = std::copy(pk_x.begin(), pk_x.end(), p);
  std::copy(label.begin(), label.end(), p);
  Digest32 h = sha3_256(in.view());
  Secret out(h);
  wipe(h.data(), h.size());
  return out;
}

}  // namespace

Bytes public_key_from_seed(const Secret& seed) { return expand(seed).pk; }

Secret generate_seed() { return random_secret(seed_size); }

std::optional<Encapsulation> encapsulate_derand(std::span<const std::uint8_t> public_key,
                                                std::span<const std::uint8_t, 64> eseed) {
  if (public_key.size() != public_key_size) return std::nullopt;
  const auto pk_m = public_key.first<mlkem::ek_size>();
  const std::span<const std::uint8_t, 32> pk_x(public_key.data() + mlkem::ek_size, x_size);
  if (!mlkem::modulus_check(pk_m)) return std::nullopt;

  const auto ek_x = eseed.subspan<32, 32>();
  Encapsulation out{Bytes(ciphertext_size), Secret()};
  const Point ct_x = x25519::public_key(ek_x);
  Point ss_x = x25519_raw(ek_x, pk_x);
  Secret ss_m(mlkem::ss_size);
  mlkem::encapsulate(pk_m, eseed.first<32>(),
                     std::span<std::uint8_t, mlkem::ct_size>(out.ciphertext.data(), mlkem::ct_size),
                     std::span<std::uint8_t, mlkem::ss_size>(ss_m.data(), mlkem::ss_size));
  std::copy(ct_x.begin(), ct_x.end(), out.ciphertext.begin() + mlkem::ct_size);
  out.shared_secret = combine(std::span<const std::uint8_t, 32>(ss_m.data(), 32), ss_x, ct_x, pk_x);
  wipe(ss_x.data(), ss_x.size());
  return out;
}

std::optional<Encapsulation> encapsulate(std::span<const std::uint8_t> public_key) {
  const Secret eseed = random_secret(64);
  return encapsulate_derand(public_key, std::span<const std::uint8_t, 64>(eseed.data(), 64));
}

std::optional<Secret> decapsulate(const Secret& seed, std::span<const std::uint8_t> ciphertext) {
  if (seed.size() != seed_size || ciphertext.size() != ciphertext_size) return std::nullopt;
  const Expanded e = expand(seed);
  const auto ct_m = ciphertext.first<mlkem::ct_size>();
  const std::span<const std::uint8_t, 32> ct_x(ciphertext.data() + mlkem::ct_size, x_size);
  // The draft does not require the decapsulation-key hash check: sk_M was just derived.
  Secret ss_m(mlkem::ss_size);
  mlkem::decapsulate(std::span<const std::uint8_t, mlkem::dk_size>(e.dk_m.data(), mlkem::dk_size),
                     ct_m, std::span<std::uint8_t, mlkem::ss_size>(ss_m.data(), mlkem::ss_size));
  Point ss_x = x25519_raw(std::span<const std::uint8_t, 32>(e.sk_x.data(), 32), ct_x);
  Secret out = combine(std::span<const std::uint8_t, 32>(ss_m.data(), 32), ss_x, ct_x,
                       std::span<const std::uint8_t, 32>(e.pk.data() + mlkem::ek_size, x_size));
  wipe(ss_x.data(), ss_x.size());
  return out;
}

}  // namespace crypto::xwing
