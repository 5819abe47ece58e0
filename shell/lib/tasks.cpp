#include "shell/lib/tasks.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "shell/lib/host.h"

namespace corvane::shell::lib {

namespace {

struct Task {
  Turn turn;
  std::function<void()> work;
};

struct Pool {
  std::mutex mutex;
  std::condition_variable changed;  // a task queued or ended, or the program quits
  std::deque<Task> queue;
  std::size_t outstanding = 0;  // queued or running
  bool in_turn_running = false;
  bool started = false;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: the workers outlive static destruction
  return *p;
}

struct Spans {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

Spans& spans() {
  static Spans* s = new Spans;
  return *s;
}

// The first task that may start now: any-turn work at once, in-turn work when no in-turn task
// runs (the first in-turn task queued is always the oldest).
std::optional<Task> take(Pool& p) {
  for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
    if (it->turn == Turn::in_turn && p.in_turn_running) continue;
    Task task = std::move(*it);
    p.queue.erase(it);
    if (task.turn == Turn::in_turn) p.in_turn_running = true;
    return task;
  }
  return std::nullopt;
}

void worker() {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  for (;;) {
    std::optional<Task> task;
    p.changed.wait(lock, [&] {
      if (quitting() && !p.queue.empty()) return true;
      task = take(p);
      return task.has_value();
    });
    if (!task) {
      // Quitting: what hasn't started never will.
      std::deque<Task> dropped = std::exchange(p.queue, {});
      p.outstanding -= dropped.size();
      lock.unlock();
      dropped.clear();
      lock.lock();
      p.changed.notify_all();
      continue;
    }
    const bool in_turn = task->turn == Turn::in_turn;
    lock.unlock();
    {
      std::optional<RunningWork> span = begin_work();
      if (span) task->work();
      task.reset();  // what the work held goes before the next in-turn task may start
    }
    lock.lock();
    if (in_turn) p.in_turn_running = false;
    --p.outstanding;
    p.changed.notify_all();
  }
}

}  // namespace

void submit(Turn turn, std::function<void()> work) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (!p.started) {
    p.started = true;
    for (std::size_t i = 0; i < pool_size; ++i) std::thread(worker).detach();
  }
  p.queue.push_back({turn, std::move(work)});
  ++p.outstanding;
  p.changed.notify_all();
}

void wait_for_pool() {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  p.changed.wait(lock, [&] { return p.outstanding == 0; });
}

RunningWork::~RunningWork() {
  if (!active_) return;
  Spans& s = spans();
  std::lock_guard lock(s.mutex);
  if (--s.running == 0) s.ended.notify_all();
}

std::optional<RunningWork> begin_work() {
  Spans& s = spans();
  std::lock_guard lock(s.mutex);
  if (quitting()) return std::nullopt;
  ++s.running;
  return RunningWork();
}

std::size_t quit_and_wait(std::chrono::milliseconds limit) {
  {
    Spans& s = spans();
    std::lock_guard lock(s.mutex);
    quitting() = true;
  }
  {
    // Queued tasks are dropped by the workers once they see the flag.
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.changed.notify_all();
  }
  Spans& s = spans();
  std::unique_lock lock(s.mutex);
  if (s.running > 0)
    std::cerr << "waiting for " << s.running
              << (s.running == 1 ? " unfinished task" : " unfinished tasks") << " before quitting\n";
  s.ended.wait_for(lock, limit, [&] { return s.running == 0; });
  return s.running;
}

}  // namespace corvane::shell::lib
