#include "core/wordlists.h"

namespace corvane::wordlists {
namespace {

// One entry per line; on each line, what follows the last tab (the whole line if none).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (const auto tab = line.rfind('\t'); tab != std::string_view::npos)
      line.remove_prefix(tab + 1);
    if (!line.empty()) words.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return words;
}

}  // namespace

const std::vector<std::string_view>& bip39_english() {
  static const auto words = split_lines(bip39_english_text());
  return words;
}

const std::vector<std::string_view>& eff_large() {
  static const auto words = split_lines(eff_large_text());
  return words;
}

}  // namespace corvane::wordlists
