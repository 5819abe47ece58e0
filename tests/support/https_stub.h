// A loopback HTTPS server for tests: stands in for a web server on a named domain.
//
// At start it makes a fresh self-signed certificate for the given host name (also its
// subject alternative name) and writes it as PEM to a file of its own temporary folder, for
// the transport's CA override; `connect_to` gives the transport pin that sends the host's
// port 443 to this server. It binds 127.0.0.1 on a free port, serves one request per TLS
// connection with the fixed answer of the request's path (404 with an empty body for any
// other path), and records every request it read.
//
// The server runs on one background thread and serves connections one at a time;
// `set_answer` and `requests` may be called from the test's thread at any time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_stub.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace corvane::test {

struct HttpsAnswer {
  int status = 200;
  std::string body;
  // Sent after the status line; Content-Length and "Connection: close" are added.
  StubHeaders headers = {};
};

class HttpsStub {
 public:
  // Makes the certificate, binds and starts serving; throws std::runtime_error (or
  // std::system_error for sockets) when any of that fails.
  explicit HttpsStub(std::string host);
  ~HttpsStub();
  HttpsStub(const HttpsStub&) = delete;
  HttpsStub& operator=(const HttpsStub&) = delete;

  std::uint16_t port() const noexcept { return server_.port(); }
  const std::string& host() const noexcept { return host_; }
  // The PEM file of the server's certificate.
  const std::filesystem::path& ca_file() const noexcept { return ca_file_; }
  // "{host}:443:127.0.0.1:{port}".
  std::string connect_to() const;

  // The answer for requests whose target is exactly `path`, replacing any earlier one.
  void set_answer(const std::string& path, HttpsAnswer answer);
  std::vector<StubRequest> requests() const;

 private:
  struct Tls;
  void answer(int connection);

  std::string host_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<Tls> tls_;
  mutable std::mutex mutex_;
  std::map<std::string, HttpsAnswer> answers_;
  std::vector<StubRequest> requests_;
  // Last, so that its thread stops before anything it uses goes away.
  LoopbackServer server_;
};

}  // namespace corvane::test
