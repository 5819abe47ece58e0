// A `corvane-testserver` child process for one test: started on a free loopback port, read
// for its URL and admin token, and stopped when the object goes away.
//
// Used from the test's thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace corvane::test {

class RunningServer {
 public:
  // Starts the server with `--listen 127.0.0.1:0` and the extra arguments, and waits (with a
  // bounded deadline) for its two lines. Throws std::runtime_error when it doesn't start.
  // `open_files` caps the number of files the server may hold open (RLIMIT_NOFILE).
  explicit RunningServer(std::vector<std::string> args = {},
                         std::optional<std::uint64_t> open_files = std::nullopt);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  const std::string& url() const noexcept { return url_; }
  // The loopback port it listens on.
  std::uint16_t port() const;
  // The server's process, for looking at it in /proc or stopping it for a while.
  pid_t pid() const noexcept { return pid_; }
  const std::string& admin_token() const noexcept { return admin_token_; }
  // The client API base, from the server document.
  std::string client_base() const;

  // POSTs a test switch under "/admin/" with the admin token (or `token` when given) and
  // answers the status and the parsed body (the empty object for a body that isn't JSON).
  std::pair<int, json::JsonValue> admin(const std::string& path, const json::JsonValue& body,
                                        std::optional<std::string> token = std::nullopt) const;

  // A loopback port that was free a moment ago, for instances that must know each other's
  // address before they start (`--peer`).
  static std::uint16_t free_port();

  // Sends SIGTERM and waits for the process to end.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string admin_token_;
};

}  // namespace corvane::test
