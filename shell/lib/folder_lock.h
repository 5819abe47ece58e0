// Holding a profile folder for this process alone, so that two instances never run on one
// folder (with CORVANE_PROFILE there is no single-instance service to stop the second).
//
// The hold is an advisory lock (flock) on the file "lock" in the folder. The operating system
// ends it with the process however the process ends, so a crash never leaves a folder held;
// the descriptor is closed on exec, so a restart of the program takes the lock afresh.
//
// Threads: any; a `FolderLock` is owned by whoever holds the account.
#pragma once

#include <filesystem>
#include <memory>

namespace corvane::shell::lib {

inline constexpr const char* lock_file = "lock";

class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};
using FolderLockHandle = std::shared_ptr<FolderLock>;

// Holds the folder, which must exist. Throws corvane::Error "another Corvane is already using
// {folder}" when another process holds it. A lock file that can't be made or locked for any
// other reason is a line on standard error and no hold: such a folder can't be saved into
// either, and saying so is the profile's job.
FolderLockHandle lock_folder(const std::filesystem::path& folder);

}  // namespace corvane::shell::lib
