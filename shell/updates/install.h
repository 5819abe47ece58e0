// Installing a release: the package built for this installation's kind is downloaded, its
// signature checked against the release key, its own version checked against the release's,
// and the distribution's package manager installs it through pkexec, so the desktop's own
// password prompt authorises the installation.
//
// The package is written into a folder made for this one installation, that only this user
// can write, and both are removed however the installation ends.
//
// Blocking (downloads, the package tools and the password prompt); any thread. Nothing is
// shared between two installations running at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/core.h"
#include "shell/updates/package_kind.h"
#include "shell/updates/settings.h"

namespace corvane::shell::updates {

// The installer command for an rpm: the first of /usr/bin/dnf, /usr/bin/zypper, /usr/bin/yum
// that exists, with its arguments and the package; none when there is no such tool.
std::optional<std::vector<std::string>> install_rpm(const std::string& package_path);

// "couldn't run pkexec: {the system's text}".
std::string error_text(int error);

// The package file's name: "corvane-{version}-update.{extension}", every "/" (and NUL) of the
// version made "_".
std::string package_file_name(std::string_view version, PackageKind kind);

// Answers {"installed": version}. Throws corvane::Error with the failure's text.
app::Json install(const Endpoint& endpoint, std::string_view current, std::string_view release_key);
app::Json install(const Endpoint& endpoint, std::string_view current, std::string_view release_key,
                  PackageKind kind);

}  // namespace corvane::shell::updates
