// The error of a refused server call, as the server gave it.
//
// It travels inside the core's `Error`, where callers look for it to branch on the status.
// A plain value; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::api {

// Its text is "{status} {code}", then ": {msg}" when msg is not empty.
struct ApiError {
  std::uint16_t status = 0;
  std::string code;
  std::string msg;

  std::string text() const;
  bool operator==(const ApiError&) const = default;
};

}  // namespace corvane::api
