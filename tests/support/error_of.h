// The message of the `corvane::Error` a call throws, or `none` ("" unless given) when it
// throws none: lets a table of cases hold the expected refusal as plain text.
#pragma once
#include <functional>
#include <string>

#include "core/error.h"

namespace corvane::test {

inline std::string error_of(const std::function<void()>& f, const std::string& none = "") {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return none;
}

}  // namespace corvane::test
