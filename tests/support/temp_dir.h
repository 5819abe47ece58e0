// A temporary folder for one test: created fresh under /tmp, removed with everything inside it
// when the object goes out of scope, so a failed test leaves nothing behind.
//
// Not shared between threads; each test makes its own.
#pragma once

#include <filesystem>

namespace corvane::test {

class TempDir {
 public:
  // Throws std::system_error when the folder can't be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::test
