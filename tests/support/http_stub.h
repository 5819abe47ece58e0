// A loopback HTTP/1.1 server for tests: stands in for a homeserver without leaving the machine.
//
// It binds 127.0.0.1 on a free port, answers each connection once and closes it, and records
// every request it read (method, target, headers in the order received, body). Answers come
// from the queue first, in order, then from the handler; with neither it answers 500.
//
// The server runs on one background thread and serves connections one at a time; the handler
// is called on that thread. A handler that throws fails the running test with the exception's
// text, and the request is answered 500 with it. `queue`, `set_handler` and `requests` may be
// called from the test's thread at any time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.h"

namespace corvane::test {

using StubHeaders = std::vector<std::pair<std::string, std::string>>;

struct StubRequest {
  std::string method;
  std::string target;  // as sent, e.g. "/.well-known/quendary/server"
  StubHeaders headers;
  std::string body;

  // The value of the first header of that name, compared without case; none when absent.
  std::optional<std::string> header(std::string_view name) const;
  // Where the header of that name stands in `headers`; none when absent.
  std::optional<std::size_t> header_index(std::string_view name) const;
};

struct StubResponse {
  int status = 200;
  std::string body;
  // Sent after the status line; Content-Length and "Connection: close" are added.
  StubHeaders headers;
  // When set, these bytes are sent instead of a well-formed answer.
  std::optional<std::string> raw;
};

class HttpStub {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  // Binds and starts serving; throws std::system_error when the socket can't be set up.
  HttpStub();
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::uint16_t port() const noexcept { return server_.port(); }
  // "http://127.0.0.1:{port}", without a trailing "/".
  std::string url() const;

  void queue(StubResponse response);
  void set_handler(Handler handler);
  std::vector<StubRequest> requests() const;

 private:
  void answer(int connection);
  StubResponse next_response(const StubRequest& request);

  mutable std::mutex mutex_;
  std::deque<StubResponse> queued_;
  Handler handler_;
  std::vector<StubRequest> requests_;
  // Last, so that its thread stops before anything it uses goes away.
  LoopbackServer server_;
};

}  // namespace corvane::test
