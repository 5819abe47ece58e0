// An answer that a test stub holds back until the test lets it go, so that the test can act
// while a request waits for its answer (give it up, say).
//
// The stub's handler calls `wait`; the test waits for that with `arrived` and ends the hold
// with `release`. A hold that is never released ends by itself after a minute, so a test whose
// request is still waiting fails on what it then gets instead of hanging.
//
// Threads: `wait` on the stub's thread, the others on the test's; the object must outlive the
// stub that uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane::test {

class HeldAnswer {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return released_; });
  }

  // Whether the request reached the stub within a minute.
  bool arrived() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return arrived_; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

}  // namespace corvane::test
