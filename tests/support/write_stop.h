// Crash tests of the profile files: the process under test stops itself at the n-th step of its
// writes, after telling the test where, so that the test kills it at an exact point instead of
// a moment chosen by the clock.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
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

// How a forked run of `stop_at_write_step` ended.
struct StopOutcome {
  bool stopped = false;  // it stopped itself at the chosen step
  std::string where;     // "{file} {step}" of that step, when it stopped
  int status = 0;        // the wait status once killed (exit 4: it never reached the step)
};

// Forks; the child runs `prepare` unwatched, then `work` with the `stop`-th write step of its
// writes stopping it (exit 3 when either throws, 4 when `work` ends first). The test kills the
// child wherever it is and answers how it ended; the folder holds what it had written.
inline StopOutcome stop_at_write_step(int stop, const std::function<void()>& prepare,
                                      const std::function<void()>& work) {
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(report[0]);
    try {
      if (prepare) prepare();
      write_stop = {stop, report[1]};
      platform::set_write_probe(stop_at_chosen_step);
      work();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(4);  // never reached the chosen step
  }
  ::close(report[1]);
  StopOutcome outcome;
  if (::waitpid(child, &outcome.status, WUNTRACED) != child) {
    ::close(report[0]);
    throw std::runtime_error("waitpid failed");
  }
  outcome.stopped = WIFSTOPPED(outcome.status) && WSTOPSIG(outcome.status) == SIGSTOP;
  if (outcome.stopped) outcome.where = read_report_line(report[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, &outcome.status, 0);
  ::close(report[0]);
  return outcome;
}

}  // namespace corvane::test
