/*
 * Finds the package kind by asking each package database in turn whether it owns the running
 * executable's file.
 */
#include "shell/updates/package_kind.h"

#include "shell/updates/program.h"

namespace corvane::shell::updates {

std::string_view kind_text(PackageKind kind) {
  switch (kind) {
    case PackageKind::arch:
      return "arch";
    case PackageKind::deb:
      return "deb";
    case PackageKind::rpm:
      return "rpm";
    case PackageKind::unsupported:
      break;
  }
  return "unsupported";
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

bool query_owner(const std::string& tool, const std::vector<std::string>& arguments,
                 const std::filesystem::path& executable) {
  // The path goes last as an argument of its own, with no shell between, so spaces in it do no
  // harm.
  std::vector<std::string> args = {tool};
  args.insert(args.end(), arguments.begin(), arguments.end());
  args.push_back(executable.string());
  const ProgramEnd end = run_program(args, Output::discard);
  // A tool that isn't installed fails to start and so counts as "doesn't own it", which lets the
  // search move on.
  return end.start_error == 0 && end.exit_status == 0;
}

PackageKind package_kind(const std::filesystem::path& executable) {
  // Ownership decides, not the presence of a tool: a Debian system may have rpm installed, but its
  // database doesn't list files that dpkg put there.
  if (query_owner("pacman", {"-Qqo"}, executable)) return PackageKind::arch;
  if (query_owner("dpkg", {"-S"}, executable)) return PackageKind::deb;
  if (query_owner("rpm", {"-qf"}, executable)) return PackageKind::rpm;
  return PackageKind::unsupported;
}

PackageKind package_kind() {
  const std::optional<std::filesystem::path> executable = running_executable();
  return executable ? package_kind(*executable) : PackageKind::unsupported;
}

}  // namespace corvane::shell::updates
