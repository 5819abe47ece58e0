// Byte buffers for secrets: keys and seeds that must not outlive their use in memory.
// A `Secret` wipes its bytes when it is destroyed or overwritten. Not thread-safe by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace crypto {

using Bytes = std::vector<std::uint8_t>;

// Overwrites memory in a way the compiler may not remove.
void wipe(void* data, std::size_t size) noexcept;

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const std::uint8_t> bytes) : b_(bytes.begin(), bytes.end()) {}
  explicit Secret(std::size_t size) : b_(size) {}
  Secret(const Secret& o) : b_(o.b_) {}
  Secret(Secret&& o) noexcept : b_(std::move(o.b_)) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      clear();
      b_ = o.b_;
    }
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      clear();
      b_ = std::move(o.b_);
    }
    return *this;
  }
  ~Secret() { clear(); }

  void clear() noexcept {
    wipe(b_.data(), b_.size());
    b_.clear();
  }
  std::uint8_t* data() noexcept { return b_.data(); }
  const std::uint8_t* data() const noexcept { return b_.data(); }
  std::size_t size() const noexcept { return b_.size(); }
  bool empty() const noexcept { return b_.empty(); }
  std::span<const std::uint8_t> view() const noexcept { return b_; }
  bool operator==(const Secret& o) const noexcept;

 private:
  Bytes b_;
};

}  // namespace crypto
