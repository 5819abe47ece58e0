// What a call throws, for tests that hold the expected refusal as plain text or look inside it.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/error.h"

namespace corvane::test {

// The message of the `corvane::Error` the call throws, or "" when it throws none: a table of
// cases holds "" for the calls that must succeed.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// The `corvane::Error` the call throws; the test fails when it throws none.
inline Error thrown_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "the call succeeded";
  return Error::literal("the call succeeded");
}

}  // namespace corvane::test
