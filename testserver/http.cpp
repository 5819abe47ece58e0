#include "testserver/http.h"

#include <utility>

namespace corvane::testserver {

HttpError::HttpError(std::uint16_t status, std::string code, std::string msg, json::Object extra)
    : status_(status), code_(std::move(code)), msg_(std::move(msg)), extra_(std::move(extra)) {}

void bad_request(std::string msg) { throw HttpError(400, "bad-request", std::move(msg)); }

void not_found(std::string code, std::string msg) {
  throw HttpError(404, std::move(code), std::move(msg));
}

std::string percent_encode(std::string_view segment) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Response json_response(const json::JsonValue& value, std::uint16_t status) {
  Response response;
  response.status = status;
  json::write(value, response.body);
  return response;
}

Response error_response(const HttpError& error) {
  json::JsonValue body = json::JsonValue::object();
  for (const auto& [name, value] : error.extra()) body.set(name, value);
  body.set("error", error.code());
  body.set("msg", error.msg());
  return json_response(body, error.status());
}

}  // namespace corvane::testserver
