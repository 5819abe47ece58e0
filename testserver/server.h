// The HTTP side of the test server: libsoup's server on one listening address.
//
// Every request runs inside one store transaction: a 2xx answer commits it (and then runs the
// work queued with `Context::after_commit`), any other answer rolls it back, so a refused
// request leaves no trace. A request that calls a peer keeps the loop running while it waits
// (peers.h): what peers forward meanwhile is answered at once, each request inside a
// savepoint of the waiting request's transaction with after-commit work of its own; every
// other request waits its turn (turns.h) until the waiting request is done.
//
// Paths: "/.well-known/quendary/server", the client API under "/client/v1/", the WebSocket
// stream at "/client/v1/stream", the test switches under "/admin/" (admin token only).
//
// A body over its route's limit is refused with 413 from the request's headers, before it is
// read (one without a length when it reaches the limit), and every answer ends its connection.
//
// Runs on the thread of the GLib main context it was made on; that thread must run the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testserver/context.h"

namespace corvane::testserver {

class Server {
 public:
  // Binds `host` (a numeric IPv4 or IPv6 address) and `port` (0: any free one). Throws
  // `Error` when it can't.
  Server(const std::string& host, std::uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://host:port" of the bound socket.
  const std::string& url() const;

  // Starts answering with the endpoints over `context`, which must outlive the server.
  void start(Context& context);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testserver
