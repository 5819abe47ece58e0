/*
 * Runs a driver program as a child process and speaks a line protocol with it: a JSON request per
 * line into its standard input, a JSON reply per line from its standard output. start() makes the
 * pipes and forks; finish() and kill() both end in forget_child(), after which pid_ is -1 and
 * commands throw. Replies come through read_line(), which keeps unread bytes in buffered_ between
 * calls, and are checked by reply_of(). Replies are matched to commands by order alone.
 * sync_until_quiet() works several such children together until their inboxes are empty.
 */
#include "tests/e2e/support/drive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/api/api.h"
#include "core/json/json.h"

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Only a hang should ever reach this: a command that talks to two servers and runs MLS
// operations takes well under a second on an idle machine, a few on a loaded one.
constexpr auto answer_deadline = std::chrono::minutes(3);
constexpr auto exit_deadline = std::chrono::seconds(60);

// A pipe may take just part of the text, so the loop drops what was written and goes on with the
// rest; a write cut short by a signal is tried again.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("corvane-drive doesn't take input any more");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137. The -1 is
// for a status that is neither an exit nor a signal.
int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Drive::Drive(std::filesystem::path profile, std::optional<std::filesystem::path> log)
    : profile_(std::move(profile)), log_(std::move(log)) {
  start();
}

Drive::~Drive() {
  try {
    finish();
  } catch (...) {
    // A destructor has nobody to tell; the child is gone either way.
  }
}

void Drive::start() {
  if (running()) finish();
  int in[2];
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the driver, while the dup2 copies on its
  // standard streams stay open. If the driver inherited the write end of its own input, closing
  // to_child_ would not give it an end of input and finish() would wait out its deadline.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  // The arguments and the log path are prepared before the fork, so the child allocates nothing
  // between fork and exec, when a lock held by another thread would stay locked. argv points into
  // argv_text, which must not change after this.
  std::vector<std::string> argv_text{CORVANE_DRIVE_PATH, "--profile", profile_.string()};
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = log_ ? log_->string() : std::string();

  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // A test that dies must not leave its driver behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // The child can't throw to the test, so it reports by exit status: 126 when the log can't be
    // opened, 127 when the exec fails. start() itself still returns normally; the status shows up
    // in finish().
    if (!log_path.empty()) {
      const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (log < 0) ::_exit(126);
      ::dup2(log, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  pid_ = pid;
  to_child_ = in[1];
  from_child_ = out[0];
  buffered_.clear();
}

// Closing the input is the request to end. The child is then polled every 5 ms, and one still
// running after exit_deadline is killed, which gives 137. Without a running child the answer is
// -1.
int Drive::finish() {
  if (!running()) return -1;
  ::close(to_child_);
  to_child_ = -1;
  const auto deadline = Clock::now() + exit_deadline;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      done = ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  forget_child();
  return done > 0 ? exit_status_of(status) : -1;
}

int Drive::kill() {
  if (!running()) return -1;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t done = 0;
  // An interrupted wait is repeated, because leaving early would forget a child that hasn't been
  // reaped.
  while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  forget_child();
  return done > 0 ? exit_status_of(status) : -1;
}

// Call this after waitpid: it drops pid_, and without it the child can't be reaped any more.
// Buffered output goes too, so a half-written answer can't run into the next driver's first line.
void Drive::forget_child() {
  for (int* fd : {&to_child_, &from_child_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  pid_ = -1;
  buffered_.clear();
}

void Drive::restart() {
  const int status = finish();
  if (status != 0)
    throw std::runtime_error("corvane-drive ended with status " + std::to_string(status));
  start();
}

// Buffered data is looked at before the clock, so a line already received is returned even when
// the deadline has passed. Bytes after the line feed stay for the next call, and so does a partial
// line on a timeout: with "ab" buffered, a later "c\n" completes "abc".
std::optional<std::string> Drive::read_line(Clock::time_point deadline) {
  for (;;) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_child_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again too, and the check of the time left then ends the
    // loop.
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("corvane-drive ended without an answer");
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

namespace {

DriveJson reply_of(const std::string& answer) {
  // With exceptions turned off, unparsable text becomes a discarded value, which is not an object
  // and so fails the check below. An object with both "ok" and "error" has two members and is
  // refused as well.
  DriveJson reply = DriveJson::parse(answer, nullptr, false);
  const bool one_member = reply.is_object() && reply.size() == 1;
  if (!one_member ||
      !(reply.contains("ok") || (reply.contains("error") && reply["error"].is_string())))
    throw std::runtime_error("corvane-drive answered a line that isn't a reply: " + answer);
  return reply;
}

DriveJson request_line(std::string_view cmd, const DriveJson& args) {
  return DriveJson{{"cmd", cmd}, {"args", args}};
}

}  // namespace

DriveJson Drive::send_line(std::string_view line) {
  if (!running()) throw std::runtime_error("corvane-drive isn't running");
  std::string text(line);
  text.push_back('\n');
  write_all(to_child_, text);
  const std::optional<std::string> answer = read_line(Clock::now() + answer_deadline);
  if (!answer) throw std::runtime_error("corvane-drive gave no answer in time");
  return reply_of(*answer);
}

// The answer stays in the pipe until answer_by() reads it; a send_line() in between would take it
// for its own.
void Drive::post(std::string_view cmd, const DriveJson& args) {
  if (!running()) throw std::runtime_error("corvane-drive isn't running");
  write_all(to_child_, request_line(cmd, args).dump() + "\n");
}

std::optional<DriveJson> Drive::answer_by(Clock::time_point deadline) {
  if (!running()) throw std::runtime_error("corvane-drive isn't running");
  // A timeout leaves the command outstanding, so answer_by() can be called again with a later
  // deadline.
  const std::optional<std::string> answer = read_line(deadline);
  if (!answer) return std::nullopt;
  return reply_of(*answer);
}

DriveJson Drive::call(std::string_view cmd, const DriveJson& args) {
  return send_line(request_line(cmd, args).dump());
}

DriveJson Drive::ok(std::string_view cmd, const DriveJson& args) {
  DriveJson reply = call(cmd, args);
  if (!reply.contains("ok"))
    throw std::runtime_error(std::string(cmd) + " failed: " + reply["error"].get<std::string>());
  return std::move(reply["ok"]);
}

std::string Drive::error(std::string_view cmd, const DriveJson& args) {
  DriveJson reply = call(cmd, args);
  if (!reply.contains("error"))
    throw std::runtime_error(std::string(cmd) + " succeeded, answering " + reply["ok"].dump());
  return reply["error"].get<std::string>();
}

namespace {

// Whether the account's inbox holds an item, asked with the driver's own session the way the
// interface's stream would be opened with it.
bool inbox_has_items(Drive& drive) {
  const DriveJson me = drive.ok("me");
  const DriveJson stream = drive.ok("stream_info");
  api::ApiClient peek(me.at("server").get<std::string>(), "");
  peek.set_token(stream.at("token").get<std::string>());
  return !json::get_array(peek.request("GET", "inbox"), "items").empty();
}

}  // namespace

// A pass may put items into an inbox already looked at in the same round, so a round that found
// any is followed by another. The quiet round counts too: with rounds at 8, at most seven may find
// items before the eighth must find none.
std::vector<std::vector<DriveJson>> sync_until_quiet(const std::vector<Drive*>& drives,
                                                     std::size_t rounds) {
  std::vector<std::vector<DriveJson>> updates(drives.size());
  for (std::size_t round = 0; round < rounds; ++round) {
    bool any = false;
    for (std::size_t i = 0; i < drives.size(); ++i) {
      if (!inbox_has_items(*drives[i])) continue;
      any = true;
      const DriveJson pass = drives[i]->ok("sync");
      if (!pass.is_array()) throw std::runtime_error("sync answered " + pass.dump());
      updates[i].insert(updates[i].end(), pass.begin(), pass.end());
    }
    if (!any) return updates;
  }
  throw std::runtime_error("the inboxes didn't go quiet");
}

std::vector<std::string> keys_of(const DriveJson& object) {
  std::vector<std::string> keys;
  if (object.is_object())
    for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace corvane::test
