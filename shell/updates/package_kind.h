// How the running program was installed, asked of the package databases: the package kind
// decides which package the updater downloads and which tool installs it.
//
// Blocking (it runs the database tools); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell::updates {

enum class PackageKind { arch, deb, rpm, unsupported };

// "arch", "deb", "rpm" or "unsupported".
std::string_view kind_text(PackageKind kind);

// The running executable's path; none when it can't be read.
std::optional<std::filesystem::path> running_executable();

// Whether `tool` (found through the search path, run with `arguments` and then the
// executable's path, no input, output thrown away) could start and exited with status 0.
bool query_owner(const std::string& tool, const std::vector<std::string>& arguments,
                 const std::filesystem::path& executable);

// Asks pacman ("-Qqo"), then dpkg ("-S"), then rpm ("-qf") who owns the running executable;
// the first that does decides. No owner, or no path: unsupported.
PackageKind package_kind();
PackageKind package_kind(const std::filesystem::path& executable);

}  // namespace corvane::shell::updates
