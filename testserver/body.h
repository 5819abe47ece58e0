// Strict readers for request bodies and parameters.
//
// Every endpoint reads its body through a `Fields` reader: each member is read once with its
// expected kind and limits, and `done` refuses any member that was not read, so a body can
// carry nothing the endpoint doesn't understand. Every defect is a 400 whose msg names the
// member; nothing is changed before a body has been read whole.
//
// Plain values used on the server's main-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/signed.h"
#include "testserver/http.h"

namespace corvane::testserver {

// The request body as a JSON object: 415 `bad-content-type` for another content type, 400
// `bad-json` for text that isn't a JSON object.
json::JsonValue parse_body(const Request& request);

// Refuses query parameters other than `allowed` (400).
void allow_query(const Request& request, std::initializer_list<std::string_view> allowed);

class Fields {
 public:
  // `value` must be an object (400 otherwise); `where` prefixes messages ("auth body: ...").
  explicit Fields(const json::JsonValue& value, std::string where = "");

  bool has(std::string_view key) const;

  // Text of `min` to `max` bytes.
  std::string text(std::string_view key, std::size_t min = 0, std::size_t max = 4096);
  std::optional<std::string> optional_text(std::string_view key, std::size_t min = 0,
                                           std::size_t max = 4096);
  // Bytes (unpadded base64url text) of exactly `size` bytes.
  Bytes bytes(std::string_view key, std::size_t size);
  // Bytes of `min` to `max` bytes.
  Bytes bytes_between(std::string_view key, std::size_t min, std::size_t max);
  std::optional<Bytes> optional_bytes(std::string_view key, std::size_t size);
  std::uint64_t uint(std::string_view key, std::uint64_t max = json::max_int);
  std::optional<std::uint64_t> optional_uint(std::string_view key,
                                             std::uint64_t max = json::max_int);
  std::int64_t integer(std::string_view key, std::int64_t min, std::int64_t max);
  bool boolean(std::string_view key);
  std::optional<bool> optional_boolean(std::string_view key);
  // An array of `min` to `max` elements.
  const json::Array& array(std::string_view key, std::size_t min, std::size_t max);
  const json::Array* optional_array(std::string_view key, std::size_t min, std::size_t max);
  const json::JsonValue& object(std::string_view key);
  const json::JsonValue* optional_object(std::string_view key);
  // A signed record's envelope (400 `bad-record` when it isn't one).
  signed_::SignedRecord record(std::string_view key);

  // Refuses every member that no reader above asked for.
  void done();

  // The message prefix for this reader's members.
  std::string name(std::string_view key) const;

 private:
  const json::JsonValue* find(std::string_view key);
  const json::JsonValue& need(std::string_view key);

  const json::JsonValue& value_;
  std::string where_;
  std::set<std::string, std::less<>> read_;
};

// Bytes of one array element or other value read on its own (400 naming `what`).
Bytes bytes_of(const json::JsonValue& value, std::string_view what, std::size_t min,
               std::size_t max);

// The record's body as a JSON value (400 `bad-record` when it isn't JSON).
json::JsonValue record_body(const signed_::SignedRecord& record, std::string_view what);

}  // namespace corvane::testserver
