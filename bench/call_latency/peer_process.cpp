#include "peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace bench::call_latency {

namespace {

// A pipe end moved above the standard and the peer's own numbers, closed on exec, so that
// the spawn's dup2 onto 3 and 4 can never overwrite another end.
int high_fd(int fd) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  if (moved < 0) throw std::runtime_error("fcntl");
  return moved;
}

}  // namespace

PeerProcess::PeerProcess(const std::string& exe, char name, double loss_percent) : name_(name) {
  int commands[2], events[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(events, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  for (int* fd : {&commands[0], &commands[1], &events[0], &events[1]}) *fd = high_fd(*fd);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, commands[0], command_fd);
  posix_spawn_file_actions_adddup2(&actions, events[1], event_fd);
  const std::string name_arg(1, name);
  std::ostringstream loss;
  loss << loss_percent;
  const std::string loss_arg = loss.str();
  std::vector<std::string> args = {exe, "--peer", name_arg, "--loss", loss_arg};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(commands[0]);
  close(events[1]);
  to_peer_ = commands[1];
  from_peer_ = events[0];
  if (rc != 0) {
    close(to_peer_);
    close(from_peer_);
    throw std::runtime_error("can't start peer " + name_arg);
  }
  writer_ = std::make_unique<LineWriter>(to_peer_);
}

PeerProcess::~PeerProcess() {
  writer_->write("quit");
  close(to_peer_);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The process is gone, so its end of the pipe is closed and the reader sees the end.
  if (reader_.joinable()) reader_.join();
  close(from_peer_);
}

void PeerProcess::start_reading(std::function<void(const std::string&)> relay) {
  reader_ = std::thread([this, relay = std::move(relay)] { read_lines(relay); });
}

void PeerProcess::read_lines(std::function<void(const std::string&)> relay) {
  LineReader in(from_peer_);
  while (auto line = in.next()) {
    const std::string word = split_line(*line).first;
    if (word == "desc" || word == "cand") {
      relay(*line);
      continue;
    }
    std::lock_guard lock(mutex_);
    if (word == "disconnected" || word == "closed") ++losses_;
    lines_.push_back(std::move(*line));
    arrived_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  arrived_.notify_all();
}

void PeerProcess::send(std::string_view word, std::string_view rest) { writer_->write(word, rest); }

void PeerProcess::send_line(const std::string& line) { writer_->write(line); }

std::string PeerProcess::wait_for(const std::string& word, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::unique_lock lock(mutex_);
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      auto [w, rest] = split_line(*it);
      if (w == "error") throw std::runtime_error(std::string("peer ") + name_ + ": " + rest);
      if (w == word) {
        lines_.erase(it);
        return rest;
      }
    }
    if (ended_) throw std::runtime_error(std::string("peer ") + name_ + " ended");
    if (arrived_.wait_until(lock, until) == std::cv_status::timeout) {
      throw std::runtime_error(std::string("peer ") + name_ + ": no \"" + word + "\" in time");
    }
  }
}

std::string PeerProcess::stats() {
  send("report");
  return wait_for("stats", 10);
}

double PeerProcess::cpu_seconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces: the state is
  // the first, utime the 12th and stime the 13th.
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(close_paren + 1));
  std::vector<std::string> f;
  std::string x;
  while (fields >> x) f.push_back(x);
  if (f.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

void PeerProcess::stall(int ms) const {
  kill(pid_, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  kill(pid_, SIGCONT);
}

int PeerProcess::losses() {
  std::lock_guard lock(mutex_);
  return losses_;
}

}  // namespace bench::call_latency
