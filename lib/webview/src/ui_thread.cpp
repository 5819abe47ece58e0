/*
 * Hands functions to the thread that called start(), through GLib's default main context. The
 * mutex guards the open flag, which finish() clears before it drains the queue.
 */
#include "ui_thread.h"

#include <glib.h>

namespace webview::detail {

void Loop::start() {
  std::lock_guard lock(mutex_);
  ui_thread_ = std::this_thread::get_id();
  open_ = true;
}

bool Loop::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void Loop::finish() {
  {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

bool Loop::post(std::function<void()> f) {
  if (on_ui_thread()) {
    if (!open()) return false;
    f();
    return true;
  }
  // Held across both the check and the queueing, so finish() can't close the loop in between.
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  auto* task = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

}  // namespace webview::detail
