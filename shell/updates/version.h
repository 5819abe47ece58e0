// Release versions as the updater reads them: "major.minor.patch", an optional "-" and
// pre-release identifiers separated by ".", an optional "+" and build information, which is
// ignored. Lenient by design: a piece that isn't a number reads as 0, so any text is a version.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell::updates {

struct ParsedVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // None: a release; a list (possibly of one empty identifier): a pre-release.
  std::optional<std::vector<std::string>> pre_release;
};

// White space trimmed and every leading lower-case "v" dropped first.
ParsedVersion parse_version(std::string_view text);

// True when `a` is newer than `b`. Numbers first; a release is newer than its pre-releases;
// pre-release identifiers compare one by one (numbers as numbers, below any text; texts byte by
// byte), and with all equal the longer list is newer.
bool compare_versions(std::string_view a, std::string_view b);

// Neither is newer than the other.
bool same_version(std::string_view a, std::string_view b);

}  // namespace corvane::shell::updates
