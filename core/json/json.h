// The core's JSON value, its strict parser and its canonical writer.
//
// Every server body, signed record and profile file passes through `JsonValue`. The parser
// accepts the I-JSON subset of JSON (integers only, within ±(2^53 − 1), no duplicate member
// names, nesting depth at most 64) and names the byte offset of the first defect. The writer
// gives one canonical text per value (RFC 8785 for these kinds: members sorted by UTF-16 code
// units, no whitespace), so equal values always give the same bytes.
//
// Values are plain data; nothing here is shared or locked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace corvane::json {

class JsonValue;
using Array = std::vector<JsonValue>;
using Member = std::pair<std::string, JsonValue>;
using Object = std::vector<Member>;

// The largest magnitude an integer may have to be parsed or written.
inline constexpr std::int64_t max_int = 9007199254740991;  // 2^53 − 1

class JsonValue {
 public:
  // The kinds, in tag order.
  enum class Tag : std::uint8_t { null, boolean, integer, text, bytes, array, object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  JsonValue(I i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(Array a) : v_(std::move(a)) {}
  JsonValue(Object o) : v_(std::move(o)) {}

  // A bytes value; it is written as unpadded base64url text.
  static JsonValue bytes(Bytes b);
  static JsonValue bytes(std::span<const std::uint8_t> b);
  static JsonValue object() { return JsonValue(Object{}); }
  static JsonValue array() { return JsonValue(Array{}); }

  Tag tag() const noexcept { return static_cast<Tag>(v_.index()); }
  bool is_null() const noexcept { return tag() == Tag::null; }

  // Each gives the payload when the value is of that kind, else nullptr.
  const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::int64_t* as_int() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const std::string* as_text() const noexcept { return std::get_if<std::string>(&v_); }
  const Bytes* as_raw_bytes() const noexcept { return std::get_if<Bytes>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* as_object() noexcept { return std::get_if<Object>(&v_); }

  // Sets a member of an object, replacing the member of that name if there is one, so that
  // a value built this way never holds a name twice. Calling it on anything but an object
  // is a defect.
  JsonValue& set(std::string key, JsonValue value);
  // Appends to an array; a defect on anything but an array.
  JsonValue& push(JsonValue value);

  bool operator==(const JsonValue&) const = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::string, Bytes, Array, Object> v_;
};

// Parses UTF-8 JSON text strictly; throws an `Error` naming the first defect.
JsonValue parse(std::string_view text);
JsonValue parse(std::span<const std::uint8_t> text);

// Appends the canonical text of `value`. An integer outside ±(2^53 − 1), an object with a
// member name twice, or a text or member name that is not valid UTF-8 is a `Defect`: the
// writer never writes what the parser would refuse.
void write(const JsonValue& value, std::string& out);
void write(const JsonValue& value, Bytes& out);
std::string to_text(const JsonValue& value);

// The string form of the writer, quotes included; text that is not valid UTF-8 is a `Defect`.
void write_string(std::string_view text, std::string& out);

// Pieces of the canonical text for writers that go straight from their own records to text
// without building a `JsonValue` first. Such a writer lists an object's members in the order
// `member_less` gives (plain byte order for ASCII names) and never writes a name twice; what
// it writes must be what `write` would give for the same value.
//
// An integer as `write` gives it; one outside ±(2^53 − 1) is a `Defect`.
void write_int(std::int64_t value, std::string& out);
void write_uint(std::uint64_t value, std::string& out);
// Bytes as the string of their unpadded base64url text, quotes included.
void write_bytes(std::span<const std::uint8_t> bytes, std::string& out);
// The canonical order of member names: by UTF-16 code units.
bool member_less(std::string_view a, std::string_view b);

// The first member named `key`, or nullptr (also when `value` is not an object).
const JsonValue* get(const JsonValue& value, std::string_view key);
JsonValue* get(JsonValue& value, std::string_view key);

// Typed member readers; each throws the message of its kind with the key quoted.
std::uint64_t get_uint(const JsonValue& value, std::string_view key);
std::string get_text(const JsonValue& value, std::string_view key);
const Array& get_array(const JsonValue& value, std::string_view key);
Bytes get_bytes(const JsonValue& value, std::string_view key);

// Bytes of a bytes value, or of a text holding unpadded base64url; none otherwise.
std::optional<Bytes> as_bytes(const JsonValue& value);

// Unpadded base64url (RFC 4648 section 5).
std::string base64url(std::span<const std::uint8_t> bytes);
void append_base64url(std::span<const std::uint8_t> bytes, std::string& out);
// Throws "bad base64url: {}" naming the defect and its position.
Bytes from_base64url(std::string_view text);
// The same check without an error: none when the text is not valid unpadded base64url.
std::optional<Bytes> try_base64url(std::string_view text);

Array text_set_values(const std::set<std::string>& texts);
Object map_members(const std::map<std::string, std::string>& map);

}  // namespace corvane::json
