/*
 * Runs a private GLib main loop on one thread and lets any thread queue closures to it.
 * Construction returns only when the thread has stored its id, so `on_thread` can be asked from
 * then on. Destruction stops the loop, joins the thread, then releases loop and context.
 */
#include "context.h"

#include <memory>

namespace rtc {
namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Context::Impl::Impl() {
  main_context = g_main_context_new();
  loop = g_main_loop_new(main_context, FALSE);
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  thread = std::thread([this, &started] {
    g_main_context_push_thread_default(main_context);
    thread_id = std::this_thread::get_id();
    started.set_value();
    g_main_loop_run(loop);
    // Whatever was still queued (a connection's last sources) is dispatched away here so
    // that nothing of it outlives the context.
    while (g_main_context_iteration(main_context, FALSE)) {
    }
    g_main_context_pop_thread_default(main_context);
  });
  ready.wait();
}

Context::Impl::~Impl() {
  // Queued rather than called directly, because a quit that came before `g_main_loop_run` had
  // begun would be lost.
  post([this] { g_main_loop_quit(loop); });
  thread.join();
  g_main_loop_unref(loop);
  g_main_context_unref(main_context);
}

void Context::Impl::post(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source owns the heap copy; GLib calls `free_posted` when the source goes.
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), free_posted);
  g_source_attach(source, main_context);
  g_source_unref(source);
}

Context::Context() : impl_(std::make_unique<Impl>()) {}
Context::~Context() = default;

}  // namespace rtc
