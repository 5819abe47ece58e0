// Holding a profile folder: a second hold is refused with the folder named while the first
// lasts, and the folder is free again once the first hold ends.
#include "shell/lib/folder_lock.h"

#include <gtest/gtest.h>

#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

namespace corvane::shell::lib {
namespace {

TEST(FolderLock, OneHoldAtATime) {
  test::TempDir dir;
  FolderLockHandle first = lock_folder(dir.path());
  ASSERT_TRUE(first);
  // flock holds per open file, so a second open in this process stands for another process.
  EXPECT_EQ(test::error_of([&] { lock_folder(dir.path()); }),
            "another Corvane is already using " + dir.path().string());
  first.reset();
  EXPECT_TRUE(lock_folder(dir.path()));
}

}  // namespace
}  // namespace corvane::shell::lib
