/*
 * Runs a program without a shell, waits for it, and returns its exit status and, on request, its
 * output. `run_program` lists the child's descriptor set-up in `Actions`, spawns, closes its own
 * write ends, drains both pipes and only then reaps the child. That order keeps parent and child
 * from waiting on each other.
 */
#include "shell/updates/program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// POSIX leaves this declaration to the program; the child gets this process's environment through
// it.
extern char** environ;

namespace corvane::shell::updates {
namespace {

// Sole owner of a descriptor, with -1 for none. Moving empties the source, so no number is closed
// twice, which could hit a descriptor another thread has just opened.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// Close-on-exec, so a program started meanwhile on another thread doesn't keep them open.
std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class Actions {
 public:
  Actions() { posix_spawn_file_actions_init(&actions_); }
  ~Actions() { posix_spawn_file_actions_destroy(&actions_); }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads both pipes until each is at end of file, keeping up to `max_output` bytes of each.
void drain(int out, int err, std::string& out_text, std::string& err_text) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* texts[2] = {&out_text, &err_text};
  int open = 2;
  char buffer[16384];
  while (open > 0) {
    // Both pipes are watched together: reading one to its end first would hang if the child filled
    // the other and blocked.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, hang-up included, because the read of 0 bytes is what marks the
      // end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // `poll` skips negative descriptors, so a finished pipe stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::string& text = *texts[i];
      // With 100 bytes of room and 16384 read, 100 are kept. The rest is still read and dropped,
      // so a talkative child never blocks on a full pipe.
      const std::size_t room = max_output - std::min(max_output, text.size());
      text.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace

ProgramEnd run_program(const std::vector<std::string>& args, Output output) {
  ProgramEnd end;
  if (args.empty()) {
    end.start_error = EINVAL;
    return end;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers lead into `args`, which outlives the spawn; the cast is there only for the C
  // signature.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Actions actions;
  // A child that asks for input meets end of file instead of waiting for a terminal.
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  std::optional<Pipe> out, err;
  if (output == Output::capture) {
    out = make_pipe();
    err = make_pipe();
    if (!out || !err) {
      end.start_error = errno;
      return end;
    }
    // The copy made by `dup2` isn't close-on-exec, so descriptors 1 and 2 survive into the program
    // while the pipe's own ends close.
    posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }

  pid_t pid = 0;
  // The error comes back as the result, not in `errno`.
  if (const int failed = posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
      failed != 0) {
    end.start_error = failed;
    return end;
  }
  if (out && err) {
    // While the parent holds a write end, the pipe never reaches end of file and `drain` would not
    // return.
    out->write.reset();
    err->write.reset();
    drain(out->read.get(), err->read.get(), end.out, end.err);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return end;
  }
  // A child ended by a signal has no exit status, so the field keeps its initial value.
  if (WIFEXITED(status)) end.exit_status = WEXITSTATUS(status);
  return end;
}

}  // namespace corvane::shell::updates
