// The test server's view of one HTTP exchange, free of the HTTP library's types.
//
// `server.cpp` turns each libsoup message into a `Request`, the router hands it to an
// endpoint, and the endpoint answers a `Response` or throws an `HttpError`, which becomes the
// protocol's refusal {"error": code, "msg": text} with the error's extra members. Endpoints
// can therefore be called without a socket.
//
// Plain values; every exchange is handled on the server's main-loop thread.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace corvane::testserver {

// The content type of every JSON request and answer.
inline constexpr std::string_view json_type = "application/quendary+json";

struct Request {
  std::string method;
  // Below the client API base (or the admin prefix), without a leading "/", percent-decoded
  // segment by segment.
  std::vector<std::string> segments;
  // Decoded query parameters; a name given twice is refused before the router sees it.
  std::map<std::string, std::string> query;
  // The segments that matched the "{}" of the route, in order.
  std::vector<std::string> params;
  std::string content_type;  // without parameters, lower case; empty when absent
  std::optional<std::string> bearer;
  bool forwarded = false;  // sent by a peer instance on someone else's behalf
  std::string peer;        // that instance's name, when `forwarded`
  Bytes body;
};

struct Response {
  std::uint16_t status = 200;
  std::string content_type = std::string(json_type);
  Bytes body;
};

// A refusal. `extra` members are added to the answer beside "error" and "msg".
class HttpError : public std::exception {
 public:
  HttpError(std::uint16_t status, std::string code, std::string msg, json::Object extra = {});

  std::uint16_t status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }
  const std::string& msg() const noexcept { return msg_; }
  const json::Object& extra() const noexcept { return extra_; }
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::uint16_t status_;
  std::string code_;
  std::string msg_;
  json::Object extra_;
};

// The usual refusals.
[[noreturn]] void bad_request(std::string msg);
[[noreturn]] void not_found(std::string code, std::string msg);

Response json_response(const json::JsonValue& value, std::uint16_t status = 200);
Response error_response(const HttpError& error);

}  // namespace corvane::testserver
