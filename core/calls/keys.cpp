/*
 * Keeps the base keys of one call and turns them into SFrame contexts for sending and receiving. A
 * base key enters a slot through new_ring or add_key; encrypt and decrypt derive a context from it
 * at first use and cache that in the ring. Wherever a base key is replaced or dropped, the
 * receiving contexts derived from it go too. SFrame errors leave as the program's own Error, with
 * the failed step as context.
 */
#include "core/calls/keys.h"

#include <string>

#include "crypto/random.h"

namespace corvane::calls::keys {
namespace {

// Each turns an error of the SFrame library into the program's text.
Error sframe_header_error(const sframe::Error& e) {
  return Error::literal(e.what()).context("sframe header");
}
Error sframe_key_error(const sframe::Error& e) {
  return Error::literal(e.what()).context("sframe key");
}
Error sframe_decrypt_error(const sframe::Error& e) {
  return Error::literal(e.what()).context("sframe decrypt");
}
Error sframe_error(const sframe::Error& e) { return Error::literal(e.what()).context("sframe"); }
Error sframe_encrypt_error(const sframe::Error& e) {
  return Error::literal(e.what()).context("sframe encrypt");
}

// Serves epochs and KIDs alike: a KID is sender × 16 + slot, so its remainder is the slot again.
// Epoch 18 gives slot 2; sender 3 then has KID 50, and 50 % 16 is 2.
std::size_t slot_of(std::uint64_t value) { return static_cast<std::size_t>(value % slot_count); }

void check_key_size(const crypto::Secret& key) {
  if (key.size() != base_key_size) defect("a call's base key is 16 bytes");
}

sframe::KeyContext derive(std::uint64_t kid, const crypto::Secret& base_key) {
  try {
    return sframe::KeyContext::derive(cipher_suite, kid, base_key.view());
  } catch (const sframe::Error& e) {
    throw sframe_key_error(e);
  }
}

// A random start below 2^63. A day of frames every 20 ms is about 4.3 million counter values,
// so two contexts under one key overlap with a chance of about 2^-40, and a context
// has 2^63 values of room before its counter runs out.
std::uint64_t random_first_counter() {
  std::array<std::uint8_t, 8> bytes{};
  crypto::random_fill(bytes);
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value >> 1;
}

// Covers every sender's contexts, since KIDs 2, 18 and 34 all rest on the key in slot 2. decrypt
// looks in this cache before it looks at base_keys, so a context left behind would go on
// decrypting with a key the ring no longer holds.
void remove_receivers_of_slot(CallKeyRing& ring, std::size_t slot) {
  std::erase_if(ring.receiver_contexts,
                [&](const auto& entry) { return slot_of(entry.first) == slot; });
}

}  // namespace

CallKeyRing new_ring(std::uint32_t sender, std::uint64_t epoch, crypto::Secret key) {
  check_key_size(key);
  CallKeyRing ring;
  ring.base_keys[slot_of(epoch)] = BaseKey{std::move(key), epoch, std::nullopt};
  ring.epoch = epoch;
  ring.sender = sender;
  return ring;
}

void add_key(CallKeyRing& ring, std::uint32_t sender, std::uint64_t epoch, crypto::Secret key,
             Clock::time_point now) {
  check_key_size(key);
  const std::size_t slot = slot_of(epoch);
  // Without this return, a repeated add would throw away working contexts, and repeating an older
  // epoch still held would make it the current one again.
  if (ring.base_keys[slot] && ring.base_keys[slot]->epoch == epoch) return;
  // Only entries without an expiry get one, so a second key change within the grace time doesn't
  // prolong the older key's life. The new key is stored after the loop and so starts without
  // expiry.
  for (auto& entry : ring.base_keys)
    if (entry && !entry->expires) entry->expires = now + old_key_grace;
  ring.base_keys[slot] = BaseKey{std::move(key), epoch, std::nullopt};
  remove_receivers_of_slot(ring, slot);
  ring.sender = sender;
  ring.epoch = epoch;
  ring.sender_context.reset();
}

Bytes encrypt(CallKeyRing& ring, std::span<const std::uint8_t> payload) {
  const std::size_t slot = slot_of(ring.epoch);
  const std::uint64_t kid = std::uint64_t{ring.sender} * slot_count + slot;
  if (!ring.sender_context || ring.sender_context->kid() != kid) {
    const auto& base = ring.base_keys[slot];
    if (!base) throw Error::literal("no key for this epoch");
    const std::uint64_t first = random_first_counter();
    ring.sender_context.emplace(derive(kid, base->key), first);  // the old one is wiped
  }
  std::uint64_t ctr = 0;
  try {
    ctr = ring.sender_context->take_counter();
  } catch (const sframe::Error& e) {
    throw sframe_error(e);
  }
  try {
    return sframe::encrypt(ring.sender_context->key(), ctr, {}, payload);
  } catch (const sframe::Error& e) {
    throw sframe_encrypt_error(e);
  }
}

Bytes decrypt(CallKeyRing& ring, std::uint32_t expected_sender, std::span<const std::uint8_t> frame,
              Clock::time_point now) {
  for (std::size_t slot = 0; slot < slot_count; ++slot) {
    auto& entry = ring.base_keys[slot];
    if (entry && entry->expires && *entry->expires <= now) {
      entry.reset();
      remove_receivers_of_slot(ring, slot);
    }
  }

  sframe::ParsedHeader parsed;
  try {
    parsed = sframe::parse_header(frame);
  } catch (const sframe::Error& e) {
    throw sframe_header_error(e);
  }
  const std::uint64_t kid = parsed.header.kid;
  // Checked before any key lookup, so a KID of another sender never gets a context derived or
  // cached. For expected sender 3, KIDs 48 to 63 pass.
  if (kid / slot_count != expected_sender)
    throw Error::literal("a frame with another sender's KID");

  auto context = ring.receiver_contexts.find(kid);
  if (context == ring.receiver_contexts.end()) {
    const auto& base = ring.base_keys[slot_of(kid)];
    if (!base) throw Error::composed(fill("no key for KID {}", {std::to_string(kid)}));
    context = ring.receiver_contexts.emplace(kid, derive(kid, base->key)).first;
  }
  try {
    return sframe::decrypt(context->second, {}, frame);
  } catch (const sframe::Error& e) {
    throw sframe_decrypt_error(e);
  }
}

}  // namespace corvane::calls::keys
