// The interop vector runner. Each checker file registers, for one vector file, a function that
// checks one case; the runner loads every registered file from the folder named by
// CORVANE_MLS_VECTORS (default: the shared vectors folder), runs every case and prints, per
// file, how many passed, failed and were skipped, with each skip's reason. A case of cipher
// suite 1 may never be skipped: the runner counts such a skip as a failure. A missing folder
// or file, or any failure, makes the run fail.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "mls/codec.h"
#include "mls/suite.h"

namespace mls::vectors {

struct Outcome {
  enum class Kind { pass, fail, skip };
  Kind kind = Kind::pass;
  std::string reason;  // why it failed or was skipped
};

inline Outcome pass() { return {Outcome::Kind::pass, {}}; }
inline Outcome fail(std::string why) { return {Outcome::Kind::fail, std::move(why)}; }
inline Outcome skip(std::string why) { return {Outcome::Kind::skip, std::move(why)}; }

// Checks one case (one element of the file's top-level array). An exception is a failure.
using Checker = std::function<Outcome(const nlohmann::json& test_case)>;

struct Register {
  Register(std::string file, Checker checker);
};

// For files whose every case names its "cipher_suite": cases of suites this library doesn't
// offer are skipped here, and the checker is given the offered suite.
using SuiteChecker =
    std::function<Outcome(const CipherSuite& suite, const nlohmann::json& test_case)>;

struct RegisterPerSuite {
  RegisterPerSuite(std::string file, SuiteChecker checker);
};

// Hex text of a case member as bytes.
Bytes hex(const nlohmann::json& value);
std::string to_hex(std::span<const std::uint8_t> bytes);

// Fails the case with a message naming `what` when the two differ.
#define MLS_EXPECT_EQ(got, want, what)                                                   \
  do {                                                                                   \
    if (!((got) == (want))) return ::mls::vectors::fail(std::string(what) + " differs"); \
  } while (0)

}  // namespace mls::vectors
