// Crash tests of the profile files: the process under test stops itself at the n-th step of its
// writes, after telling the test where, so that the test kills it at an exact point instead of
// a moment chosen by the clock.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/platform/files.h"

namespace corvane::test {

struct WriteStop {
  int steps_left = 0;
  int report_fd = -1;
};

// Set in the forked child before `platform::set_write_probe(stop_at_chosen_step)`.
inline WriteStop write_stop;

inline void stop_at_chosen_step(const std::filesystem::path& file, platform::WriteStep step) {
  if (--write_stop.steps_left > 0) return;
  const std::string where =
      file.filename().string() + " " + std::to_string(static_cast<int>(step)) + "\n";
  if (::write(write_stop.report_fd, where.data(), where.size()) < 0) ::_exit(6);
  ::raise(SIGSTOP);
  ::_exit(5);  // only a SIGCONT gets here, and the test never sends one
}

// One line the stopped child reported, without its line feed.
inline std::string read_report_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace corvane::test
