#include "core/json/json.h"

namespace corvane::json {

JsonValue JsonValue::bytes(Bytes b) {
  JsonValue v;
  v.v_ = std::move(b);
  return v;
}

JsonValue JsonValue::bytes(std::span<const std::uint8_t> b) {
  return bytes(Bytes(b.begin(), b.end()));
}

JsonValue& JsonValue::set(std::string key, JsonValue value) {
  Object* members = as_object();
  if (members == nullptr) defect("set on a JSON value that isn't an object");
  for (auto& m : *members) {
    if (m.first == key) {
      m.second = std::move(value);
      return m.second;
    }
  }
  members->emplace_back(std::move(key), std::move(value));
  return members->back().second;
}

JsonValue& JsonValue::push(JsonValue value) {
  Array* elements = as_array();
  if (elements == nullptr) defect("push on a JSON value that isn't an array");
  elements->push_back(std::move(value));
  return elements->back();
}

const JsonValue* get(const JsonValue& value, std::string_view key) {
  const Object* members = value.as_object();
  if (members == nullptr) return nullptr;
  for (const auto& m : *members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

JsonValue* get(JsonValue& value, std::string_view key) {
  return const_cast<JsonValue*>(get(std::as_const(value), key));
}

namespace {

[[noreturn]] void missing(std::string_view templ, std::string_view key) {
  throw Error::composed(fill(templ, {quoted(key)}));
}

}  // namespace

std::uint64_t get_uint(const JsonValue& value, std::string_view key) {
  const JsonValue* member = get(value, key);
  const std::int64_t* i = member ? member->as_int() : nullptr;
  if (i == nullptr) missing("missing uint field {}", key);
  if (*i < 0) missing("field {} isn't a uint", key);
  return static_cast<std::uint64_t>(*i);
}

std::string get_text(const JsonValue& value, std::string_view key) {
  const JsonValue* member = get(value, key);
  const std::string* s = member ? member->as_text() : nullptr;
  if (s == nullptr) missing("missing text field {}", key);
  return *s;
}

const Array& get_array(const JsonValue& value, std::string_view key) {
  const JsonValue* member = get(value, key);
  const Array* a = member ? member->as_array() : nullptr;
  if (a == nullptr) missing("missing array field {}", key);
  return *a;
}

Bytes get_bytes(const JsonValue& value, std::string_view key) {
  const JsonValue* member = get(value, key);
  std::optional<Bytes> b = member ? as_bytes(*member) : std::nullopt;
  if (!b) missing("missing byte field {}", key);
  return std::move(*b);
}

std::optional<Bytes> as_bytes(const JsonValue& value) {
  if (const Bytes* b = value.as_raw_bytes()) return *b;
  if (const std::string* s = value.as_text()) return try_base64url(*s);
  return std::nullopt;
}

Array text_set_values(const std::set<std::string>& texts) {
  Array out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

Object map_members(const std::map<std::string, std::string>& map) {
  Object out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.emplace_back(k, JsonValue(v));
  return out;
}

}  // namespace corvane::json
