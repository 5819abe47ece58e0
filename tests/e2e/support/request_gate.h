// Holds the first request a proxy sees that matches, until the test lets it go: a server that
// is slow at exactly the point a test needs, without any timing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "tests/support/http_stub.h"

namespace corvane::test {

class RequestGate {
 public:
  explicit RequestGate(std::function<bool(const StubRequest&)> match) : match_(std::move(match)) {}

  // For `ServerProxy::set_before`: blocks the first matching request until `release`.
  std::optional<StubResponse> before(const StubRequest& r) {
    if (!match_(r)) return std::nullopt;
    std::unique_lock lock(mutex_);
    if (held_) return std::nullopt;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return std::nullopt;
  }
  // Waits (far longer than it takes) for the held request; false when none came.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(5), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::function<bool(const StubRequest&)> match_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
};

}  // namespace corvane::test
