// The version a downloaded package says it is, read with the package format's own tools:
// dpkg-deb for a .deb, rpm for an .rpm, bsdtar for the .PKGINFO of an Arch package.
//
// The release manifest isn't signed, only the packages are; so a replayed manifest could
// name an older, validly signed package as a newer release. The installer compares this
// version with the manifest's before anything is installed.
//
// Blocking (it runs the tool); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/updates/package_kind.h"

namespace corvane::shell::updates {

// Written in the updater's form (version.h): a .deb's "Version" field as it stands; an rpm's
// VERSION and an Arch package's pkgver without its package release, each with "~" (how those
// formats write a pre-release) read as "-". None when the tool can't read it.
std::optional<std::string> package_version(PackageKind kind, const std::filesystem::path& file);

// The "pkgver" of a .PKGINFO text, without its "-{pkgrel}".
std::optional<std::string> pkginfo_version(std::string_view pkginfo);

}  // namespace corvane::shell::updates
