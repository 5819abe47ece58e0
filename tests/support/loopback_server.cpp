/*
 * Runs a handler on one background thread whenever a loopback socket becomes readable. The
 * constructor sets up the socket, so the port is known before `start` launches the thread. `serve`
 * polls the socket together with a pipe, and the destructor writes to that pipe to end the loop.
 */
#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace corvane::test {

namespace {

// Reads `errno`, so it must be called straight after the call that failed.
[[noreturn]] void fail(const char* name, const char* what) {
  throw std::system_error(errno, std::generic_category(), std::string(name) + " " + what);
}

}  // namespace

LoopbackServer::LoopbackServer(Kind kind, const char* name) {
  socket_ = ::socket(AF_INET, (kind == Kind::stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (socket_ < 0) fail(name, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the kernel picks a free port
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail(name, "bind");
  if (kind == Kind::stream && ::listen(socket_, 16) != 0) fail(name, "listen");
  socklen_t length = sizeof address;
  // Asks which port the kernel chose.
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fail(name, "getsockname");
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail(name, "pipe");
}

LoopbackServer::~LoopbackServer() {
  char stop = 1;
  (void)!::write(wake_[1], &stop, 1);
  // Waits for a handler still running. The thread isn't joinable if `start` was never called.
  if (thread_.joinable()) thread_.join();
  ::close(socket_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LoopbackServer::start(std::function<void(int socket)> on_readable) {
  // Must be set before the thread starts, as `serve` reads it without a lock.
  on_readable_ = std::move(on_readable);
  thread_ = std::thread([this] { serve(); });
}

void LoopbackServer::serve_connections(std::function<void(int connection)> on_connection) {
  start([on_connection = std::move(on_connection)](int listener) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    timeval timeout{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The handler only borrows the connection and must not close it.
    on_connection(connection);
    ::shutdown(connection, SHUT_WR);
    ::close(connection);
  });
}

void LoopbackServer::serve() {
  while (true) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so stopping wins over waiting connections.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) on_readable_(socket_);
  }
}

}  // namespace corvane::test
