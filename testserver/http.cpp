#include "testserver/http.h"

#include <utility>

namespace corvane::testserver {

HttpError::HttpError(std::uint16_t status, std::string code, std::string msg, json::Object extra)
    : status_(status), code_(std::move(code)), msg_(std::move(msg)), extra_(std::move(extra)) {}

void bad_request(std::string msg) { throw HttpError(400, "bad-request", std::move(msg)); }

void not_found(std::string code, std::string msg) {
  throw HttpError(404, std::move(code), std::move(msg));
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
