// A socket bound to a free port on 127.0.0.1, and the background thread that serves it: the
// common part of the test stubs that stand in for servers without leaving the machine.
//
// `start` runs the handler on one background thread each time the socket is readable (a
// connection waits to be accepted, or a datagram has arrived), one at a time, until the object
// goes away; the destructor stops and joins that thread before it closes the socket.
#pragma once
#include <cstdint>
#include <functional>
#include <thread>

namespace corvane::test {

class LoopbackServer {
 public:
  enum class Kind { stream, datagram };

  // Binds (and for a stream socket listens); throws std::system_error naming `name` when the
  // socket can't be set up.
  LoopbackServer(Kind kind, const char* name);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void start(std::function<void(int socket)> on_readable);
  // For a stream socket: accepts each connection in turn, hands it to `on_connection` and
  // closes it after. A connection that sends nothing for five seconds times out its reads,
  // so a client that connects and then says nothing can't hang a test for ever.
  void serve_connections(std::function<void(int connection)> on_connection);
  std::uint16_t port() const noexcept { return port_; }

 private:
  void serve();
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::function<void(int)> on_readable_;
  std::thread thread_;
};

}  // namespace corvane::test
