/*
 * Orders version texts by parsing each into three numbers and an optional identifier list, then
 * comparing field by field. Both public comparisons use the same parse and the same three-way
 * compare, so two versions can't be both the same and one newer.
 */
#include "shell/updates/version.h"

#include <charconv>

#include "core/unicode.h"

namespace corvane::shell::updates {
namespace {

// A non-empty run of decimal digits that fits in 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the largest 64-bit value and
  // gives none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty pieces are kept, so the result has at least one: "" gives one empty piece, "1..2" gives
// "1", "" and "2". The views point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t end = text.find(at);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

// Negative, zero or positive as a is lower than, equal to or higher than b.
int compare_identifiers(std::string_view a, std::string_view b) {
  // A digit run too long for 64 bits counts as text here and so ranks above any number.
  const auto na = number(a), nb = number(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;
  if (nb) return 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int compare(const ParsedVersion& a, const ParsedVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (!a.pre_release || !b.pre_release) {
    if (!a.pre_release && b.pre_release) return 1;
    if (a.pre_release && !b.pre_release) return -1;
    return 0;
  }
  const auto& x = *a.pre_release;
  const auto& y = *b.pre_release;
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
    if (const int c = compare_identifiers(x[i], y[i]); c != 0) return c;
  return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
  text = unicode::trim_white_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Cut before the dash is looked for, so "1.2.3+a-b" isn't taken for a pre-release.
  text = text.substr(0, text.find('+'));
  ParsedVersion out;
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::vector<std::string> ids;
    for (std::string_view id : split(text.substr(dash + 1), '.')) ids.emplace_back(id);
    out.pre_release = std::move(ids);
  }
  const std::vector<std::string_view> core = split(text.substr(0, dash), '.');
  std::uint64_t* fields[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3 && i < core.size(); ++i) *fields[i] = number(core[i]).value_or(0);
  return out;
}

bool compare_versions(std::string_view a, std::string_view b) {
  return compare(parse_version(a), parse_version(b)) > 0;
}

bool same_version(std::string_view a, std::string_view b) {
  return compare(parse_version(a), parse_version(b)) == 0;
}

}  // namespace corvane::shell::updates
