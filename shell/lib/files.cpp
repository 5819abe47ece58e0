/*
 * Turns paths into text, builds private folder chains and replaces files whole. A replacement goes
 * through a temporary file, and the order of write, flush, rename and folder flush is what makes
 * it durable. System call failures come back as text from the write and as exceptions from the
 * folder creation.
 */
#include "shell/lib/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/unicode.h"

namespace corvane::shell::lib {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return unicode::replace_invalid(path.native()); }

void create_private_folders(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  const fs::path parent = folder.parent_path();
  // Parents come first, since mkdir makes one level: for /a/b/c with only /a there, b is made,
  // then c. The recursion stops at an existing folder, an empty path or the root, which is its own
  // parent.
  if (!parent.empty() && parent != folder) create_private_folders(parent);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw fs::filesystem_error("couldn't create the folder", folder,
                               std::error_code(errno, std::generic_category()));
  // EEXIST also covers a plain file of that name, so what is there is checked again.
  if (!fs::is_directory(folder, ec))
    throw fs::filesystem_error("couldn't create the folder", folder,
                               std::make_error_code(std::errc::not_a_directory));
}

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes all of `contents` to `fd`; false with errno set on failure.
bool write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    // A write may take fewer bytes than asked: if 4 of 10 go out, the loop goes on with the other
    // 6.
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> write_file_durably(const fs::path& file, std::string_view contents) {
  std::string temp = file.native() + ".XXXXXX";
  // mkostemp fills in the X's inside `temp` itself, so the rename and unlink below use the real
  // name.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno_text(errno);
  bool ok = write_all(fd, contents) && ::fsync(fd) == 0;
  // errno is saved before close, which could overwrite it.
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return errno_text(err);
  }
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has happened by now, so an error from here on means the new contents are in place
  // but may not outlast a crash.
  if (dir < 0) return errno_text(errno);
  err = ::fsync(dir) == 0 ? 0 : errno;
  ::close(dir);
  if (err != 0) return errno_text(err);
  return std::nullopt;
}

}  // namespace corvane::shell::lib
