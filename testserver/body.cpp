#include "testserver/body.h"

#include <algorithm>

namespace corvane::testserver {

json::JsonValue parse_body(const Request& request) {
  if (request.content_type != json_type) {
    throw HttpError(415, "bad-content-type",
                    "the body must be " + std::string(json_type) + ", not " +
                        (request.content_type.empty() ? "untyped" : request.content_type));
  }
  json::JsonValue value;
  try {
    value = json::parse(std::span<const std::uint8_t>(request.body));
  } catch (const Error& e) {
    throw HttpError(400, "bad-json", e.message());
  }
  if (!value.as_object()) throw HttpError(400, "bad-json", "the body must be a JSON object");
  return value;
}

void allow_query(const Request& request, std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : request.query) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      bad_request("unknown parameter " + quoted(name));
    }
  }
}

Fields::Fields(const json::JsonValue& value, std::string where)
    : value_(value), where_(std::move(where)) {
  if (!value_.as_object())
    bad_request(where_.empty() ? "not an object" : where_ + " isn't an object");
}

std::string Fields::name(std::string_view key) const {
  return where_.empty() ? quoted(key) : where_ + " member " + quoted(key);
}

bool Fields::has(std::string_view key) const { return json::get(value_, key) != nullptr; }

const json::JsonValue* Fields::find(std::string_view key) {
  read_.emplace(key);
  return json::get(value_, key);
}

const json::JsonValue& Fields::need(std::string_view key) {
  const json::JsonValue* v = find(key);
  if (!v) bad_request("missing " + name(key));
  return *v;
}

std::string Fields::text(std::string_view key, std::size_t min, std::size_t max) {
  const std::string* t = need(key).as_text();
  if (!t) bad_request(name(key) + " must be text");
  if (t->size() < min || t->size() > max) {
    bad_request(name(key) + " must be " + std::to_string(min) + " to " + std::to_string(max) +
                " bytes long");
  }
  return *t;
}

std::optional<std::string> Fields::optional_text(std::string_view key, std::size_t min,
                                                 std::size_t max) {
  if (!has(key)) {
    find(key);
    return std::nullopt;
  }
  return text(key, min, max);
}

Bytes bytes_of(const json::JsonValue& value, std::string_view what, std::size_t min,
               std::size_t max) {
  std::optional<Bytes> b = json::as_bytes(value);
  if (!b) bad_request(std::string(what) + " must be unpadded base64url");
  if (b->size() < min || b->size() > max) {
    if (min == max) bad_request(std::string(what) + " must be " + std::to_string(min) + " bytes");
    if (b->size() > max) {
      throw HttpError(413, "too-large",
                      std::string(what) + " is over " + std::to_string(max) + " bytes");
    }
    bad_request(std::string(what) + " must be at least " + std::to_string(min) + " bytes");
  }
  return *b;
}

Bytes Fields::bytes(std::string_view key, std::size_t size) {
  return bytes_of(need(key), name(key), size, size);
}

Bytes Fields::bytes_between(std::string_view key, std::size_t min, std::size_t max) {
  return bytes_of(need(key), name(key), min, max);
}

std::optional<Bytes> Fields::optional_bytes(std::string_view key, std::size_t size) {
  if (!has(key)) {
    find(key);
    return std::nullopt;
  }
  return bytes(key, size);
}

std::uint64_t Fields::uint(std::string_view key, std::uint64_t max) {
  const std::int64_t* i = need(key).as_int();
  if (!i || *i < 0) bad_request(name(key) + " must be a non-negative integer");
  if (static_cast<std::uint64_t>(*i) > max) {
    bad_request(name(key) + " must be at most " + std::to_string(max));
  }
  return static_cast<std::uint64_t>(*i);
}

std::optional<std::uint64_t> Fields::optional_uint(std::string_view key, std::uint64_t max) {
  if (!has(key)) {
    find(key);
    return std::nullopt;
  }
  return uint(key, max);
}

std::int64_t Fields::integer(std::string_view key, std::int64_t min, std::int64_t max) {
  const std::int64_t* i = need(key).as_int();
  if (!i) bad_request(name(key) + " must be an integer");
  if (*i < min || *i > max) {
    bad_request(name(key) + " must be from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return *i;
}

bool Fields::boolean(std::string_view key) {
  const bool* b = need(key).as_bool();
  if (!b) bad_request(name(key) + " must be true or false");
  return *b;
}

std::optional<bool> Fields::optional_boolean(std::string_view key) {
  if (!has(key)) {
    find(key);
    return std::nullopt;
  }
  return boolean(key);
}

const json::Array& Fields::array(std::string_view key, std::size_t min, std::size_t max) {
  const json::Array* a = need(key).as_array();
  if (!a) bad_request(name(key) + " must be an array");
  if (a->size() < min || a->size() > max) {
    bad_request(name(key) + " must hold " + std::to_string(min) + " to " + std::to_string(max) +
                " elements");
  }
  return *a;
}

const json::Array* Fields::optional_array(std::string_view key, std::size_t min, std::size_t max) {
  if (!has(key)) {
    find(key);
    return nullptr;
  }
  return &array(key, min, max);
}

const json::JsonValue& Fields::object(std::string_view key) {
  const json::JsonValue& v = need(key);
  if (!v.as_object()) bad_request(name(key) + " must be an object");
  return v;
}

const json::JsonValue* Fields::optional_object(std::string_view key) {
  if (!has(key)) {
    find(key);
    return nullptr;
  }
  return &object(key);
}

signed_::SignedRecord Fields::record(std::string_view key) {
  const json::JsonValue& v = object(key);
  try {
    return signed_::parse(v);
  } catch (const Error& e) {
    throw HttpError(400, "bad-record", name(key) + ": " + e.message());
  }
}

void Fields::done() {
  for (const auto& [key, value] : *value_.as_object()) {
    if (!read_.contains(key)) {
      bad_request(where_.empty() ? "unexpected member " + quoted(key)
                                 : where_ + " has an unexpected member " + quoted(key));
    }
  }
}

json::JsonValue record_body(const signed_::SignedRecord& record, std::string_view what) {
  try {
    json::JsonValue body = json::parse(record.b);
    if (!body.as_object())
      throw HttpError(400, "bad-record", std::string(what) + " body isn't an object");
    return body;
  } catch (const Error& e) {
    throw HttpError(400, "bad-record", std::string(what) + " body: " + e.message());
  }
}

}  // namespace corvane::testserver
