// The TLS presentation language as RFC 9420 uses it: fixed-width big-endian integers,
// variable-length vectors with the varint length prefix of section 2.1.2, optional<T> and
// booleans. Decoding is strict: a truncated input, a length prefix that isn't minimal or uses
// the reserved 0b11 form, a boolean or optional flag other than 0 and 1, and data left over
// after a whole value are all refused with `DecodeError`.
//
// Writer and Reader are plain values used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace mls {

using Bytes = std::vector<std::uint8_t>;

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest length a vector may have: what the 4-byte varint can carry.
inline constexpr std::uint64_t max_vector_length = (1u << 30) - 1;

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void raw(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  // The varint of section 2.1.2 (throws std::length_error above 2^30 − 1).
  void varint(std::uint64_t v);
  // opaque<V>: a length prefix, then the bytes.
  void opaque(std::span<const std::uint8_t> bytes);
  // A vector whose elements `body` writes: the elements are written to a scratch writer, then
  // prefixed with their total length in bytes.
  template <class F>
  void vector(F&& body) {
    Writer inner;
    body(inner);
    opaque(inner.out_);
  }
  // optional<T>: a presence byte, then the value when present.
  template <class T, class F>
  void optional(const T* value, F&& body) {
    boolean(value != nullptr);
    if (value) body(*this, *value);
  }

  const Bytes& bytes() const noexcept { return out_; }
  Bytes take() noexcept { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  bool boolean();
  Bytes raw(std::size_t n);
  std::uint64_t varint();
  Bytes opaque();
  // A reader over the elements of a length-prefixed vector; this reader moves past it.
  Reader vector();
  // Reads elements with `element(reader)` until the vector is used up.
  template <class F>
  void each(F&& element) {
    Reader inner = vector();
    while (!inner.empty()) element(inner);
  }
  // The presence byte of an optional<T>.
  bool present() { return boolean(); }

  bool empty() const noexcept { return data_.empty(); }
  std::size_t remaining() const noexcept { return data_.size(); }
  // The bytes not read yet, without consuming them.
  std::span<const std::uint8_t> rest() const noexcept { return data_; }
  // Throws unless everything was read.
  void finish() const;

 private:
  std::span<const std::uint8_t> take(std::size_t n);
  std::span<const std::uint8_t> data_;
};

// Decodes a whole value with `read(reader)` and refuses trailing bytes.
template <class T, class F>
T decode_all(std::span<const std::uint8_t> data, F&& read) {
  Reader r(data);
  T value = read(r);
  r.finish();
  return value;
}

}  // namespace mls
