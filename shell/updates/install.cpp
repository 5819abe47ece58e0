/*
 * Takes one release from manifest to installed package, as a chain of steps that each throw on
 * failure. `install` settles the package kind, reads the manifest, downloads the package, checks
 * its signature, writes it to a private folder, reads its version back and only then hands it to
 * the package manager. The order matters: no package byte reaches the disk or a tool before the
 * signature holds, and nothing runs with raised rights before the version does. The folder object
 * lives until `install` leaves, by return or by throw.
 */
#include "shell/updates/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/app/args.h"
#include "core/unicode.h"
#include "shell/updates/fetch.h"
#include "shell/updates/manifest.h"
#include "shell/updates/package_version.h"
#include "shell/updates/program.h"
#include "shell/updates/signature.h"
#include "shell/updates/version.h"

namespace corvane::shell::updates {
namespace {

namespace fs = std::filesystem;
using app::Json;

// Takes the error number as an argument, so callers that must clean up first can save `errno`
// before another call overwrites it.
Error system_error(int error) {
  const std::error_code code(error, std::system_category());
  return Error::system(code, code.message());
}

// A fresh folder of mode 0700 in the temporary folder (TMPDIR, else /tmp), which takes the one
// package file; the folder and everything in it go with the object. A fixed name in a folder
// every user can write could be taken first by another user, as a file or a link.
class PackageFolder {
 public:
  PackageFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. `mkdtemp` replaces the six X's in place, so the string must
    // be writable and holds the real path afterwards.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-update-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw system_error(errno);
    path_ = templ;
  }
  // The error-code overload keeps a failed removal from throwing out of a destructor, which would
  // end the process while another error is on its way.
  ~PackageFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the other object still uses it.
  PackageFolder(const PackageFolder&) = delete;
  PackageFolder& operator=(const PackageFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the file new (no link followed) with mode 0644 and writes all of `bytes`.
void write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw system_error(errno);
  // The package manager runs as another user; the umask mustn't take away its right to read.
  if (::fchmod(fd, 0644) != 0) {
    // Saved first, because `close` may set `errno` itself.
    const int error = errno;
    ::close(fd);
    throw system_error(error);
  }
  std::size_t done = 0;
  // `write` may take fewer bytes than asked, so each round goes on from `done`. A call interrupted
  // by a signal before writing anything is simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw system_error(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only here, so a bad close counts as a failed write.
  if (::close(fd) != 0) throw system_error(errno);
}

std::string_view extension(PackageKind kind) {
  switch (kind) {
    case PackageKind::deb:
      return "deb";
    case PackageKind::rpm:
      return "rpm";
    case PackageKind::arch:
      return "pkg.tar.zst";
    case PackageKind::unsupported:
      break;
  }
  return "";
}

// The result is an argument list, not a shell line, so a path with spaces needs no quoting.
std::vector<std::string> install_command(PackageKind kind, const std::string& path) {
  switch (kind) {
    case PackageKind::deb:
      // The slash in the path makes apt-get take it as a file and not as a package name. With -y
      // alone apt-get refuses a version that dpkg orders lower, and dpkg orders 1.0-rc1 above 1.0.
      return {"apt-get", "install", "-y", "--allow-downgrades", path};
    case PackageKind::arch:
      return {"pacman", "-U", "--noconfirm", path};
    case PackageKind::rpm:
      if (auto command = install_rpm(path)) return std::move(*command);
      throw Error::literal("no dnf, zypper, or yum on this system to install the update with");
    case PackageKind::unsupported:
      break;
  }
  defect("install_command: no package kind");
}

}  // namespace

// The error code makes a failed lookup count as "not there" instead of throwing. The paths are
// absolute, so the search path has no say in which tool is run.
std::optional<std::vector<std::string>> install_rpm(const std::string& package_path) {
  std::error_code ignored;
  if (fs::exists("/usr/bin/dnf", ignored))
    return std::vector<std::string>{"/usr/bin/dnf", "install", "-y", package_path};
  if (fs::exists("/usr/bin/zypper", ignored))
    return std::vector<std::string>{"/usr/bin/zypper", "--non-interactive", "install",
                                    "--allow-unsigned-rpm", package_path};
  if (fs::exists("/usr/bin/yum", ignored))
    return std::vector<std::string>{"/usr/bin/yum", "install", "-y", package_path};
  return std::nullopt;
}

std::string error_text(int error) {
  return "couldn't run pkexec: " + std::error_code(error, std::system_category()).message();
}

std::string package_file_name(std::string_view version, PackageKind kind) {
  std::string name(version);
  // The version is the manifest's text: a "/" would lead out of the package folder and a NUL would
  // cut the path short at `c_str()`. For a deb, "0.2/1" gives "corvane-0.2_1-update.deb".
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  return "corvane-" + name + "-update." + std::string(extension(kind));
}

Json install(const Endpoint& endpoint, std::string_view current, std::string_view release_key) {
  return install(endpoint, current, release_key, package_kind());
}

Json install(const Endpoint& endpoint, std::string_view current, std::string_view release_key,
             PackageKind kind) {
  // Checked before any download; an unsupported kind has no platform key, file extension or
  // install command.
  if (kind == PackageKind::unsupported)
    throw Error::literal(
        "this copy of Corvane wasn't installed from a package, so it can't update itself");
  const Json manifest = fetch_manifest(endpoint);
  const std::string version = manifest_version(manifest).value_or("");
  if (!compare_versions(version, current))
    throw Error::literal("you already have the newest Corvane");
  // `entry` points into `manifest`, which must therefore stay alive and unchanged while it is
  // used.
  const Json* entry = platform_entry(manifest, platform_key(kind));
  if (!entry) throw Error::literal("no package for this system in the release");
  const std::optional<std::string> url = app::opt_text_arg(*entry, "url");
  if (!url) throw Error::literal("the release has no download address");
  const std::optional<std::string> signature = app::opt_text_arg(*entry, "signature");
  if (!signature) throw Error::literal("the release has no signature");

  const Bytes package = fetch(endpoint.insecure, *url, package_limit);
  // Throws unless the signature fits these exact bytes, and the same buffer is what gets written
  // below.
  verify_signature(package, *signature, release_key);

  // Removed when this function leaves. `run_program` waits for its child, so the file is there for
  // as long as the package manager runs.
  const PackageFolder folder;
  const fs::path file = folder.path() / package_file_name(version, kind);
  write_new_file(file, package);
  // The manifest carries no signature of its own, so a replayed one could offer an older
  // package, signed in its day, under a newer version: the package's own word decides.
  const std::optional<std::string> carried = package_version(kind, file);
  if (!carried) throw Error::literal("couldn't read the version of the downloaded package");
  // With 0.1.1 running, a manifest that says 0.1.3 over a package that says 0.1.2 stops at the
  // first test. The second holds the package's own version, not just the manifest's, to being
  // newer than the running one.
  if (!same_version(*carried, version) || !compare_versions(*carried, current))
    throw Error::literal("the package's version isn't the release's");

  std::vector<std::string> command = {"pkexec"};
  for (std::string& arg : install_command(kind, file.string())) command.push_back(std::move(arg));
  const ProgramEnd end = run_program(command, Output::capture);
  if (end.start_error != 0) throw Error::composed(error_text(end.start_error));
  if (end.exit_status == 0) return {{"installed", version}};
  // pkexec itself exits with 126 when the user dismisses the password dialog.
  if (end.exit_status == 126)
    throw Error::literal("the update was cancelled at the password prompt");
  // The tool's error output is raw bytes, and the cap in `run_program` can cut a character in
  // half, so invalid sequences are replaced before the text is shown.
  throw Error::composed(
      fill("the package manager said: {}",
           {std::string(unicode::trim_white_space(unicode::replace_invalid(end.err)))}));
}

}  // namespace corvane::shell::updates
