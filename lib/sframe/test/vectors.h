// The RFC 9605 vector file and small helpers of the SFrame tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "sframe/header.h"

namespace sframe::test {

// The published vectors; a missing file fails the test rather than skipping it.
inline nlohmann::json load_vectors() {
  const std::string path = std::string(VECTORS_DIR) + "/sframe/rfc9605-test-vectors.json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing vector file " + path);
  return nlohmann::json::parse(in);
}

inline Bytes from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The text of the `sframe::Error` the call throws, or "" when it throws none.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace sframe::test
