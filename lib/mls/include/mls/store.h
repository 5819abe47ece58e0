// Where the library keeps everything it knows between calls: the caller's byte-to-byte store.
//
// The library holds no state of its own. Each group operation (group.h) reads what it needs from
// a `Store` and writes its result back before it returns, so a copy of the whole store taken
// before an operation and put back afterwards undoes that operation entirely. Keys and values
// are the library's own format: the caller keeps them as opaque bytes and never interprets
// them. Values hold secrets (epoch secrets, private keys); a store should treat them as such.
//
// `MemoryStore` is a plain in-memory store (a std::map) for tests and scratch copies; it wipes
// values it drops. Neither type locks: the caller makes sure only one operation uses a store
// at a time.
#pragma once

#include <map>
#include <optional>
#include <span>

#include "crypto/secret.h"
#include "mls/codec.h"

namespace mls {

class Store {
 public:
  virtual ~Store() = default;
  // The value under `key`, or none.
  virtual std::optional<Bytes> get(std::span<const std::uint8_t> key) const = 0;
  // Sets `key` to `value`, replacing what was there.
  virtual void put(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) = 0;
  // Removes `key`; nothing happens when it isn't there.
  virtual void erase(std::span<const std::uint8_t> key) = 0;
  // Whether `key` has a value; a store can answer this without copying the value.
  virtual bool contains(std::span<const std::uint8_t> key) const { return get(key).has_value(); }
};

class MemoryStore final : public Store {
 public:
  MemoryStore() = default;
  MemoryStore(const MemoryStore&) = default;
  MemoryStore& operator=(const MemoryStore& other) {
    if (this != &other) {
      wipe_all();
      entries_ = other.entries_;
    }
    return *this;
  }
  ~MemoryStore() override { wipe_all(); }

  std::optional<Bytes> get(std::span<const std::uint8_t> key) const override {
    const auto it = entries_.find(Bytes(key.begin(), key.end()));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) override {
    Bytes& slot = entries_[Bytes(key.begin(), key.end())];
    crypto::wipe(slot.data(), slot.size());
    slot.assign(value.begin(), value.end());
  }
  bool contains(std::span<const std::uint8_t> key) const override {
    return entries_.count(Bytes(key.begin(), key.end())) != 0;
  }
  void erase(std::span<const std::uint8_t> key) override {
    const auto it = entries_.find(Bytes(key.begin(), key.end()));
    if (it == entries_.end()) return;
    crypto::wipe(it->second.data(), it->second.size());
    entries_.erase(it);
  }

  // The whole content, for snapshots and for saving it elsewhere.
  const std::map<Bytes, Bytes>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  void wipe_all() noexcept {
    for (auto& [key, value] : entries_) crypto::wipe(value.data(), value.size());
  }

  std::map<Bytes, Bytes> entries_;
};

}  // namespace mls
