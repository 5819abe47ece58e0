// A loopback proxy in front of a test server, for tests that need a server which fails in
// chosen ways: requests are passed on to the server and answered with its answers (its own
// address in them replaced by the proxy's, so a client that discovers through the proxy stays
// behind it), unless a hook answers first or changes the answer.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_stub.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::test {

class ServerProxy {
 public:
  // Answers a request instead of the server (none: pass it on).
  using Before = std::function<std::optional<StubResponse>(const StubRequest&)>;
  // Replaces the server's answer to a request the server has already handled (none: keep it).
  using After = std::function<std::optional<StubResponse>(const StubRequest&, const StubResponse&)>;

  explicit ServerProxy(const RunningServer& server);
  std::string url() const { return stub_.url(); }
  std::vector<StubRequest> requests() const { return stub_.requests(); }
  void set_before(Before hook);
  void set_after(After hook);

 private:
  StubResponse forward(const StubRequest& r);
  std::string target_;
  std::mutex mutex_;
  Before before_;
  After after_;
  HttpStub stub_;
};

// An answer that closes the connection without a word, as a server that died mid-request.
StubResponse no_answer();

}  // namespace corvane::test
