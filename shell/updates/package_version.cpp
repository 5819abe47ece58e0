/*
 * Asks the format's own tool for a package's version and brings the answer into the form the
 * updater compares. A failed tool, empty output or an unexpected shape gives none, which the
 * installer treats as a reason to stop.
 */
#include "shell/updates/package_version.h"

#include <algorithm>
#include <vector>

#include "core/unicode.h"
#include "shell/updates/program.h"

namespace corvane::shell::updates {
namespace {

std::optional<std::string> tool_output(const std::vector<std::string>& args) {
  const ProgramEnd end = run_program(args, Output::capture);
  if (end.start_error != 0 || end.exit_status != 0) return std::nullopt;
  // Trimming takes off the final newline, so one still inside means several lines, which can't be
  // a single version. The view points into `end.out`, hence the copy on return.
  const std::string_view text = unicode::trim_white_space(end.out);
  if (text.empty() || text.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::string tilde_as_dash(std::string text) {
  // "0.2.0~rc1" becomes "0.2.0-rc1".
  std::replace(text.begin(), text.end(), '~', '-');
  return text;
}

}  // namespace

std::optional<std::string> pkginfo_version(std::string_view pkginfo) {
  while (!pkginfo.empty()) {
    const std::size_t end = pkginfo.find('\n');
    const std::string_view line = pkginfo.substr(0, end);
    // A last line without a newline has `end` at npos; emptying the text then ends the loop.
    pkginfo = end == std::string_view::npos ? std::string_view() : pkginfo.substr(end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos ||
        unicode::trim_white_space(line.substr(0, equals)) != "pkgver")
      continue;
    const std::string_view value = unicode::trim_white_space(line.substr(equals + 1));
    // An Arch pkgver can't hold a "-", so the last one starts the package release: "pkgver =
    // 0.1.2-1" gives "0.1.2". A value without a dash, or with nothing before it, gives none, and
    // later lines aren't tried.
    const std::size_t release = value.rfind('-');
    if (release == std::string_view::npos || release == 0) return std::nullopt;
    return std::string(value.substr(0, release));
  }
  return std::nullopt;
}

std::optional<std::string> package_version(PackageKind kind, const std::filesystem::path& file) {
  const std::string path = file.string();
  switch (kind) {
    case PackageKind::deb:
      return tool_output({"dpkg-deb", "-f", path, "Version"});
    case PackageKind::rpm:
      if (auto v = tool_output({"rpm", "-qp", "--queryformat", "%{VERSION}", path}))
        return tilde_as_dash(std::move(*v));
      return std::nullopt;
    case PackageKind::arch: {
      // -O sends the member to standard output, so nothing is unpacked to disk. `tool_output`
      // doesn't fit here, since it refuses text of more than one line.
      const ProgramEnd end = run_program({"bsdtar", "-xOf", path, ".PKGINFO"}, Output::capture);
      if (end.start_error != 0 || end.exit_status != 0) return std::nullopt;
      if (auto v = pkginfo_version(end.out)) return tilde_as_dash(std::move(*v));
      return std::nullopt;
    }
    case PackageKind::unsupported:
      break;
  }
  return std::nullopt;
}

}  // namespace corvane::shell::updates
