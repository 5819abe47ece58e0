// Carrying work to the interface thread. The Loop outlives the App for whatever still holds
// it (a Reply, a Tray): once the event loop has ended it accepts no more work, and work it
// never ran is dropped without being run.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace webview::detail {

class Loop {
 public:
  // Called on the interface thread when run() starts.
  void start();
  // Called on the interface thread when the event loop has ended: runs what is queued with
  // the loop already closed, so waiting callers get their defaults.
  void finish();
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  bool open() const;
  // Runs f on the interface thread (directly when already on it); false when the loop has
  // ended or not started, and f was not run.
  bool post(std::function<void()> f);

  // Runs f on the interface thread and returns its result; `fallback` when it can't run.
  template <class R, class F>
  R call(F&& f, R fallback) {
    if (on_ui_thread()) {
      if (!open()) return fallback;
      return f();
    }
    auto promise = std::make_shared<std::promise<std::optional<R>>>();
    auto future = promise->get_future();
    bool queued = post([promise, f = std::forward<F>(f)]() mutable { promise->set_value(f()); });
    if (!queued) return fallback;
    try {
      auto value = future.get();
      if (value) return std::move(*value);
      return fallback;
    } catch (const std::future_error&) {  // dropped unrun
      return fallback;
    }
  }

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::thread::id ui_thread_;
};

}  // namespace webview::detail
