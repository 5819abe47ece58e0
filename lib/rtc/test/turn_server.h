// A coturn TURN server of the tests' own on a free loopback port, with one static user,
// started for a test and stopped with it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

// Passed to posix_spawn so that the server inherits the environment of the test process.
extern char** environ;

namespace rtc::test {

// A UDP port on 127.0.0.1 that nothing uses right now, drawn where no other socket is given
// one unasked.
inline std::uint16_t free_udp_port() { return corvane::test::free_loopback_port(SOCK_DGRAM); }

// Whether a STUN binding request to 127.0.0.1:port gets an answer within a second.
inline bool answers_stun(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Failing to open a socket or to send counts as no answer, so the constructor simply tries again
  // until its deadline.
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // Binding request, no attributes, the magic cookie and a transaction id.
  const std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                    3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  bool answered = false;
  if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(sizeof request)) {
    pollfd p{fd, POLLIN, 0};
    // This wait of up to 1000 ms also paces the constructor's loop, which has no sleep of its own.
    if (poll(&p, 1, 1000) == 1) {
      std::uint8_t reply[512];
      const ssize_t n = recv(fd, reply, sizeof reply, 0);
      // A STUN header is 20 bytes long, and type 0x0101 is a binding success response. An error
      // response, 0x0111, does not count as an answer.
      answered = n >= 20 && reply[0] == 0x01 && reply[1] == 0x01;
    }
  }
  close(fd);
  return answered;
}

// Owns one server process. The constructor blocks until the server answers, exits or 60 seconds
// pass, and reports failure only through ready(), so a test must check that before using port().
// Built without TURNSERVER defined, it starts nothing and stays not ready with port 0.
class TurnServer {
 public:
  static constexpr const char* username = "corvane";
  static constexpr const char* password = "test-secret";

  TurnServer() {
#ifdef TURNSERVER
    port_ = free_udp_port();
    const std::uint16_t relay = free_udp_port();
    // The relay range spans 101 ports and must end below 65536: 50000 gives 50000 to 50100, the
    // highest start kept, 65000, ends at 65100, and anything above falls back to 40000.
    const std::uint16_t min_port = relay > 65000 ? 40000 : relay;
    // The process id and port in the name keep parallel test processes, and several servers within
    // one process, from sharing a file.
    pidfile_ =
        "/tmp/corvane-turn-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".pid";
    std::vector<std::string> args = {TURNSERVER,
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--min-port=" + std::to_string(min_port),
                                     "--max-port=" + std::to_string(min_port + 100),
                                     "--lt-cred-mech",
                                     std::string("--user=") + username + ":" + password,
                                     "--realm=corvane.test",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-tcp",
                                     "--no-tcp-relay",
                                     "--no-cli",
                                     "--allow-loopback-peers",
                                     "--no-rfc5780",
                                     "--log-file=stdout",
                                     "--pidfile=" + pidfile_};
    // These pointers refer into the strings of args, which must stay alive and unchanged until
    // posix_spawn returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server is told to log to stdout, so this discards its log and keeps it out of the test
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, TURNSERVER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // After a failed spawn the content of pid_ is unspecified; -1 keeps the destructor from
      // signalling it.
      pid_ = -1;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers_stun(port_)) {
        ready_ = true;
        return;
      }
      int status = 0;
      // With WNOHANG this returns 0 while the child runs and its pid once it has exited, which
      // ends the wait early. The child is then reaped and its number may be reused, so pid_ is
      // cleared.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        unlink(pidfile_.c_str());
        return;
      }
    }
#endif
  }
  // A copy would signal and reap the same process a second time.
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;
  ~TurnServer() {
    // The guard matters beyond saving work: kill with -1 would signal every process the user is
    // allowed to signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the server has exited, which leaves no zombie and means the pid file is removed
    // only after its writer is gone.
    waitpid(pid_, &status, 0);
    unlink(pidfile_.c_str());
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  // Above 0 only while there is a child to stop and reap.
  pid_t pid_ = -1;
  std::string pidfile_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace rtc::test
