/*
 * Takes a non-blocking exclusive flock on a file in the folder and hands it out as a shared
 * handle; the lock goes when the last handle does. The file stays behind, so its presence alone
 * says nothing about a hold.
 */
#include "shell/lib/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "core/error.h"
#include "shell/lib/files.h"

namespace corvane::shell::lib {

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

FolderLockHandle lock_folder(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / lock_file;
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    std::cerr << "couldn't make the lock file " << path_text(file) << ": " << std::strerror(errno)
              << '\n';
    return nullptr;
  }
  // Owned before the locking is tried, so the descriptor is closed on the throw and on the null
  // return too.
  auto held = std::make_shared<FolderLock>(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return held;
  if (errno == EWOULDBLOCK)
    throw Error::composed("another Corvane is already using " + path_text(folder));
  std::cerr << "couldn't lock " << path_text(file) << ": " << std::strerror(errno) << '\n';
  return nullptr;
}

}  // namespace corvane::shell::lib
