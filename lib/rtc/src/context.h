// The inside of `rtc::Context`: one thread running a GLib main loop, and the way the peer
// connections hand work to it. Only the context thread touches a connection's state; other
// threads send it closures and wait for their results.
#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <thread>
#include <type_traits>

#include "rtc/peer_connection.h"

namespace rtc {

struct Context::Impl {
  Impl();
  ~Impl();

  GMainContext* main_context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::thread::id thread_id;

  bool on_thread() const noexcept { return std::this_thread::get_id() == thread_id; }

  // Runs `fn` on the context thread at the next turn of its loop. Always queued, never run
  // in the caller's frame.
  void post(std::function<void()> fn);

  // Runs `fn` on the context thread and gives its result or exception back; on the context
  // thread itself it runs at once.
  template <class F>
  auto run(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_thread()) return fn();
    std::packaged_task<R()> task(std::forward<F>(fn));
    std::future<R> result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }
};

}  // namespace rtc
