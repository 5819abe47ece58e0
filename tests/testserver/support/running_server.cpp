/*
 * Runs the test server as a child process and talks to it over a pipe, signals and HTTP. The
 * constructor forks, executes the binary and blocks until two lines came through the pipe: the
 * URL, then the admin token, which the HTTP calls build on. `pid_` tells whether there is a child
 * to end; `stop` ends and reaps it and sets `pid_` back to -1, so the destructor may call it again
 * without effect.
 */
#include "tests/testserver/support/running_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/api/api.h"
#include "tests/support/free_port.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads whole lines from `fd` until `count` lines arrived or the deadline passed.
std::vector<std::string> read_lines(int fd, std::size_t count, Clock::time_point deadline) {
  std::vector<std::string> lines;
  std::string partial;
  while (lines.size() < count) {
    // Cut to whole milliseconds, so with less than 1 ms left the loop ends. A poll that times out
    // or is interrupted comes back here and the deadline is checked anew.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // At end of file no write end of the pipe is open, so no more lines can come. Text without a
    // final newline is dropped and the caller sees too few lines.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        lines.push_back(partial);
        partial.clear();
      } else {
        partial.push_back(buffer[i]);
      }
    }
  }
  return lines;
}

}  // namespace

RunningServer::RunningServer(std::vector<std::string> args,
                             std::optional<std::uint64_t> open_files) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_text{CORVANE_TESTSERVER_PATH, "--listen", "127.0.0.1:0"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of `argv_text`, which must stay unchanged until execv.
  // The null pointer marks the end of the list.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies must not leave its server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // Set in the child, so the test's own limit stays as it is. _exit skips the exit handlers the
    // child inherited from the test.
    if (open_files) {
      const rlimit limit{static_cast<rlim_t>(*open_files), static_cast<rlim_t>(*open_files)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The server prints its two lines once it listens. A sanitizer build on a loaded machine may
  // take many seconds to get there; a server that can't start ends and closes the pipe at once.
  std::vector<std::string> lines = read_lines(out[0], 2, Clock::now() + std::chrono::seconds(90));
  ::close(out[0]);
  if (lines.size() < 2) {
    // The destructor doesn't run for an object whose constructor throws, so the child is ended
    // here.
    stop();
    throw std::runtime_error("corvane-testserver didn't print its URL and admin token");
  }
  url_ = lines[0];
  admin_token_ = lines[1];
}

RunningServer::~RunningServer() { stop(); }

std::uint16_t RunningServer::port() const {
  // The last colon, as the scheme has one too: a URL ending in ":4567" gives 4567.
  const std::size_t colon = url_.rfind(':');
  return static_cast<std::uint16_t>(std::stoul(url_.substr(colon + 1)));
}

void RunningServer::stop() {
  // A pid of -1 would make kill signal every process it may, so a stopped server must not get past
  // this line.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // It quits its loop on SIGTERM; past the deadline it is killed outright.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

std::uint16_t RunningServer::free_port() { return free_loopback_port(); }

std::string RunningServer::client_base() const {
  api::ApiClient client(url_, "");
  return client.base();
}

std::pair<int, json::JsonValue> RunningServer::admin(const std::string& path,
                                                     const json::JsonValue& body,
                                                     std::optional<std::string> token) const {
  std::string text = json::to_text(body);
  api::HttpResponse answer =
      api::http_send("POST", url_ + "/admin/" + path,
                     {{"Authorization", "Bearer " + token.value_or(admin_token_)},
                      {"Content-Type", "application/quendary+json"}},
                     std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  json::JsonValue parsed = json::JsonValue::object();
  try {
    parsed = json::parse(std::span<const std::uint8_t>(answer.body));
  } catch (const Error&) {
  }
  return {answer.status, parsed};
}

}  // namespace corvane::test
