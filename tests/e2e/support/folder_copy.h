// A profile folder as it was on disk at one moment, put back later the way a quit at that
// moment would have left it: the test takes the copy at the step a quit would interrupt and
// restarts the device from it.
//
// Used from one thread at a time (a proxy hook may take the copy while the test's thread
// waits for the answer).
#pragma once

#include <filesystem>
#include <utility>

namespace corvane::test {

class FolderCopy {
 public:
  FolderCopy(std::filesystem::path folder, std::filesystem::path kept)
      : folder_(std::move(folder)), kept_(std::move(kept)) {}
  void take() {
    std::filesystem::remove_all(kept_);
    std::filesystem::copy(folder_, kept_, std::filesystem::copy_options::recursive);
  }
  void put_back() {
    std::filesystem::remove_all(folder_);
    std::filesystem::copy(kept_, folder_, std::filesystem::copy_options::recursive);
  }

 private:
  std::filesystem::path folder_, kept_;
};

}  // namespace corvane::test
