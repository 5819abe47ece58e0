// The shell's work off the interface thread: the asynchronous commands, run by a fixed pool of
// workers, and the spans of work (a command, one account's pass of the pump) that a quit waits
// for, because they may be between a server's answer and the save that keeps it.
//
//   submit(in_turn, work) ──► queue ──► worker 1..pool_size ──► work()
//                                  └─ in-turn work: one at a time, in the order submitted
//
// Quitting sets the process-wide flag (host.h): from then on no queued task starts (it is
// dropped unrun) and `begin_work` refuses, while what already runs may finish.
//
// Threads: every function may be called from any thread; the workers live as long as the
// process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace corvane::shell::lib {

// How many tasks run at once at most; the others wait their turn in the queue.
inline constexpr std::size_t pool_size = 8;

enum class Turn {
  any,      // starts as soon as a worker is free
  in_turn,  // after every in-turn task submitted before it has ended
};

// Queues `work` for the pool. A task that never starts (the program quit first) is dropped
// unrun, and so is everything it holds.
void submit(Turn turn, std::function<void()> work);

// Blocks until every task submitted so far has ended or been dropped.
void wait_for_pool();

// One span of work that a quit waits for; it ends with the object.
class RunningWork {
 public:
  RunningWork(RunningWork&& other) noexcept : active_(other.active_) { other.active_ = false; }
  RunningWork& operator=(RunningWork&&) = delete;
  ~RunningWork();

 private:
  friend std::optional<RunningWork> begin_work();
  RunningWork() = default;
  bool active_ = true;
};

// No value once the program is quitting: the work is not to start.
std::optional<RunningWork> begin_work();

// Sets the quitting flag, then waits until no work runs, at most `limit`. Answers how many
// spans still ran when it gave up (0: all ended). When it has to wait, it says so in one line
// on standard error.
std::size_t quit_and_wait(std::chrono::milliseconds limit);

}  // namespace corvane::shell::lib
