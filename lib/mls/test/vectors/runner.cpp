#include "vectors/runner.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace mls::vectors {
namespace {

std::vector<std::pair<std::string, Checker>>& registry() {
  static std::vector<std::pair<std::string, Checker>> checkers;
  return checkers;
}

}  // namespace

Register::Register(std::string file, Checker checker) {
  registry().emplace_back(std::move(file), std::move(checker));
}

RegisterPerSuite::RegisterPerSuite(std::string file, SuiteChecker checker) {
  registry().emplace_back(std::move(file), [checker = std::move(checker)](const nlohmann::json& c) {
    const auto id = c.at("cipher_suite").get<std::uint16_t>();
    if (!CipherSuite::supported(id))
      return skip("cipher suite " + std::to_string(id) + " isn't offered");
    return checker(CipherSuite::get(id), c);
  });
}

Bytes hex(const nlohmann::json& value) {
  const std::string text = value.get<std::string>();
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace mls::vectors

int main() {
  using namespace mls::vectors;
  const char* env = std::getenv("CORVANE_MLS_VECTORS");
  const std::filesystem::path folder = env && *env ? env : MLS_VECTORS_DEFAULT;
  if (!std::filesystem::is_directory(folder)) {
    std::printf("mls vectors: no folder %s\n", folder.c_str());
    return 1;
  }
  int passed_all = 0, failed_all = 0, skipped_all = 0;
  bool missing = false;
  for (const auto& [file, check] : registry()) {
    std::ifstream in(folder / file);
    if (!in) {
      std::printf("%s: missing\n", file.c_str());
      missing = true;
      continue;
    }
    nlohmann::json cases;
    try {
      cases = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
      std::printf("%s: unreadable: %s\n", file.c_str(), e.what());
      missing = true;
      continue;
    }
    int passed = 0, failed = 0, skipped = 0;
    std::map<std::string, int> skip_reasons;
    std::size_t index = 0;
    for (const auto& c : cases) {
      Outcome out;
      try {
        out = check(c);
      } catch (const std::exception& e) {
        out = fail(std::string("threw: ") + e.what());
      }
      const bool suite1 = c.is_object() && c.contains("cipher_suite") && c["cipher_suite"] == 1;
      if (out.kind == Outcome::Kind::skip && suite1)
        out = fail("a cipher suite 1 case may not be skipped (" + out.reason + ")");
      switch (out.kind) {
        case Outcome::Kind::pass:
          ++passed;
          break;
        case Outcome::Kind::skip:
          ++skipped;
          ++skip_reasons[out.reason];
          break;
        case Outcome::Kind::fail:
          ++failed;
          std::printf("%s: case %zu failed: %s\n", file.c_str(), index, out.reason.c_str());
          break;
      }
      ++index;
    }
    std::printf("%s: %d passed, %d failed, %d skipped\n", file.c_str(), passed, failed, skipped);
    for (const auto& [reason, n] : skip_reasons)
      std::printf("  skipped %d: %s\n", n, reason.c_str());
    passed_all += passed;
    failed_all += failed;
    skipped_all += skipped;
  }
  std::printf("mls vectors: %d passed, %d failed, %d skipped in %zu files\n", passed_all,
              failed_all, skipped_all, registry().size());
  return (failed_all > 0 || missing || registry().empty()) ? 1 : 0;
}
