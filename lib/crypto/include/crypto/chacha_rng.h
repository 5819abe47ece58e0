// Sources of random bytes that protocol code (HPKE, MLS) can be handed.
//
// `RandomSource` is the interface; `OsRandom` draws from the operating system's source
// (`random_fill`); `ChaChaRng` is a deterministic generator: the ChaCha20 keystream (RFC 8439)
// under a 32-byte seed used as the key, with a zero 12-byte nonce and the block counter starting
// at 0. Its output is one continuous stream however it is split into calls, so the same seed
// always gives the same bytes. It is seeded once and never reseeded; after 2^32 blocks (256 GiB)
// it refuses to give more rather than repeat its stream.
//
// Thread-safety: `OsRandom` is thread-safe. A `ChaChaRng` holds its own mutex, so one generator
// may be shared between threads; each `fill` takes a contiguous piece of the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "crypto/secret.h"

struct evp_cipher_ctx_st;

namespace crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` with random bytes; throws std::runtime_error when the source fails.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

class OsRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

class ChaChaRng final : public RandomSource {
 public:
  static constexpr std::size_t seed_size = 32;

  // Throws std::runtime_error when OpenSSL cannot set up the cipher.
  explicit ChaChaRng(std::span<const std::uint8_t, seed_size> seed);
  // Seeded with 32 bytes from the operating system's source (wiped after use); throws
  // std::runtime_error when that source fails.
  static ChaChaRng from_os();

  ChaChaRng(const ChaChaRng&) = delete;
  ChaChaRng& operator=(const ChaChaRng&) = delete;
  ~ChaChaRng() override;

  // The next out.size() bytes of the keystream. Throws std::runtime_error when the stream is
  // exhausted or OpenSSL fails (after which it gives nothing more); `out` is then left zeroed.
  void fill(std::span<std::uint8_t> out) override;

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* c) const noexcept;
  };
  std::mutex mutex_;
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
  std::uint64_t produced_ = 0;  // bytes of keystream handed out so far
};

}  // namespace crypto
