#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace corvane::test {

TempDir::TempDir() {
  std::string templ = "/tmp/corvane-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::system_category(), "mkdtemp");
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // A destructor can't report; whatever couldn't be removed stays in /tmp.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace corvane::test
