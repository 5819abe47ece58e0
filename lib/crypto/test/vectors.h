// Reading published vector files in the crypto tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "crypto/secret.h"

namespace crypto::test {

// Parses a vector file below the shared vectors folder; a missing file fails the test.
inline nlohmann::json load_vectors(const std::string& relative) {
  const std::string path = std::string(VECTORS_DIR) + "/" + relative;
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

}  // namespace crypto::test
