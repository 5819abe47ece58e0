// The SFrame keys of one call: `CallKeyRing`.
//
// Every Opus frame of a call is encrypted with SFrame (RFC 9605, cipher suite
// AES_128_GCM_SHA256_128, no metadata) under keys only the chat's MLS group can derive. The
// ring keeps the 16-byte base key of each recent MLS epoch (one slot per epoch mod 16), lets an
// old epoch's key live on for 10 seconds after a newer one arrives, derives and caches the
// per-KID keys, encrypts this device's frames and decrypts the frames of each remote device.
//
// Key IDs: KID = sender × 16 + slot, sender being the sending device's leaf index in the group
// and slot the epoch mod 16; a frame whose KID names another sender than the one its
// connection belongs to is refused.
//
// Counters: the base key depends only on the epoch and the call ID, the KID only on the own
// leaf, so a ring made again for the same call (answering it again, re-joining it, a restarted
// program joining in the same epoch) would meet the very same key. Each new sending context
// therefore starts its counter at a random 63-bit value instead of 0; receivers take any
// counter, so the frames on the wire look no different.
//
// The ring has no lock of its own: the call engine keeps it behind one mutex shared with every
// receive task and holds it around each call below, never across a wait. Time is the
// monotonic clock, given by the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "core/error.h"
#include "crypto/secret.h"
#include "sframe/sframe.h"

namespace corvane::calls::keys {

using Clock = std::chrono::steady_clock;

inline constexpr sframe::CipherSuite cipher_suite = sframe::CipherSuite::aes_128_gcm_sha256_128;
inline constexpr std::size_t base_key_size = 16;
inline constexpr std::size_t slot_count = 16;
// How long an epoch's key still decrypts after the next epoch's key arrived.
inline constexpr std::chrono::seconds old_key_grace{10};

struct BaseKey {
  crypto::Secret key;  // 16 bytes
  std::uint64_t epoch = 0;
  std::optional<Clock::time_point> expires;
};

struct CallKeyRing {
  // This device's sending context for the KID in use; rebuilt when the KID changes.
  std::optional<sframe::Sender> sender_context;
  // By slot (epoch mod 16).
  std::array<std::optional<BaseKey>, slot_count> base_keys;
  // Derived on the first frame of each KID. Only KIDs of an expected sender whose slot holds a
  // key get here, at most 16 per remote device, so an ordered map needs no seeded hash to
  // stand up to crafted KIDs.
  std::map<std::uint64_t, sframe::KeyContext> receiver_contexts;
  // The newest epoch given to the ring and this device's sender ID in it.
  std::uint64_t epoch = 0;
  std::uint32_t sender = 0;
};

// A ring holding `key` in slot epoch mod 16, without expiry and without contexts. A key of
// another size than 16 bytes is a defect.
CallKeyRing new_ring(std::uint32_t sender, std::uint64_t epoch, crypto::Secret key);

// Adds the base key of a new epoch: the keys held so far expire 10 s after `now`, the new one
// takes its slot (and the contexts derived from what was there go), and the next encryption
// uses the new KID with a fresh context. Nothing at all changes when the slot already holds
// this very epoch. A key of another size than 16 bytes is a defect.
void add_key(CallKeyRing& ring, std::uint32_t sender, std::uint64_t epoch, crypto::Secret key,
             Clock::time_point now);

// The SFrame frame of `payload` under the current epoch's KID. Fails with "no key for this
// epoch", "sframe key: {}", "sframe: {}" (the counter is exhausted) or "sframe encrypt: {}".
Bytes encrypt(CallKeyRing& ring, std::span<const std::uint8_t> payload);

// The payload of a frame from the device with sender ID `expected_sender`. Removes the keys
// expired by `now` first. Fails with "sframe header: {}", "a frame with another sender's KID",
// "no key for KID {}", "sframe key: {}" or "sframe decrypt: {}"; a failure changes the ring
// only by that removal and by a context it derived.
Bytes decrypt(CallKeyRing& ring, std::uint32_t expected_sender, std::span<const std::uint8_t> frame,
              Clock::time_point now);

}  // namespace corvane::calls::keys
