// The pictures of profile cards already seen this run, kept in memory by their SHA-256.
//
// Cards of every contact, and every new card of each, can point at a new picture; the cache
// holds at most `max_memory_pictures` of them and at most `max_memory_picture_bytes` in all,
// so a long session can't fill the memory with pictures. When a new one doesn't fit, the
// oldest ones are dropped first. Keys are the hash bytes as the card carries them.
//
// Threads: part of the `Client`, touched only under the account's core mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "core/error.h"

namespace corvane::client::profiles {

inline constexpr std::size_t max_memory_pictures = 64;
inline constexpr std::size_t max_memory_picture_bytes = 16 * 1024 * 1024;

class PictureCache {
 public:
  // The picture under `sha256`, or nullptr; the pointer holds until the next `put`.
  const Bytes* find(const Bytes& sha256) const;
  // Keeps `picture` under `sha256` (replacing what was there), dropping the oldest pictures
  // until the limits hold again. A picture larger than the byte limit isn't kept.
  void put(const Bytes& sha256, Bytes picture);

  std::size_t size() const { return pictures_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  void drop_oldest();

  std::map<Bytes, Bytes> pictures_;
  std::deque<Bytes> order_;  // keys, oldest first
  std::size_t bytes_ = 0;
};

}  // namespace corvane::client::profiles
