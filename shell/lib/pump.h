// The background pump: the one thread that keeps every open account alive and brings what
// happens in them to the page.
//
// Once at start it signs every signed-in account in again (the active one first). Then, every
// 40 ms, it runs the call tick of the accounts with a call, a ring or a queued call update
// (skipping, without waiting, an account whose core a command holds), and at least every
// 3 seconds the inbox pass of every signed-in account. Updates go to the page as
// "corvane://updates" (the active account), "corvane://background" {index, handle, updates}
// (any other), "corvane://offline" (the active account's pass failed) and "corvane://online"
// (the active account's first pass that worked after a failed one). Alerts the shell
// queued for an account (`AccountEntry::alerts`) lead that account's next updates.
//
// An account removed meanwhile is skipped, and what a pass found is told under the index the
// account has when it is told. Once the program quits, no account's pass begins, and a quit
// waits for the one running (tasks.h).
//
// Threads: one pump thread. It holds at most one core mutex at a time and never a registry
// mutex together with a core's; it emits only after releasing the core.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/app/core.h"
#include "shell/lib/shell.h"

namespace corvane::shell::lib {

class Pump {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds tick_interval{40};
  static constexpr std::chrono::seconds inbox_interval{3};

  explicit Pump(Shell& shell) : shell_(shell) {}

  // Signs every signed-in account in again; errors are dropped, queued updates wait for the
  // next inbox pass.
  void first_pass();
  // One wake of the loop at `now`: the call tick, then the inbox pass when at least 3 whole
  // seconds have passed since the last one started (the first measured from `start(now)`).
  void start(Clock::time_point now) { last_inbox_ = now; }
  void tick(Clock::time_point now);
  void call_tick();
  void inbox_pass();
  // Never returns: the first pass, then a tick after every 40 ms sleep.
  [[noreturn]] void run_forever();
  // Call ticks skipped because a command held the account's core.
  std::uint64_t skipped_call_ticks() const { return skipped_call_ticks_; }

 private:
  Shell& shell_;
  std::uint64_t skipped_call_ticks_ = 0;
  Clock::time_point last_inbox_{};
};

// One inbox pass over every account, in list order.
void poll_inboxes(Shell& shell);
// Sends one account's updates (a JSON array, never empty) to the page.
void emit_updates(Shell& shell, std::size_t index, app::Json updates);
// The thread body.
[[noreturn]] void pump_loop(Shell& shell);

}  // namespace corvane::shell::lib
