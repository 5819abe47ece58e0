#include "core/calls/engine/loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace corvane::calls::engine {
namespace {

using namespace std::chrono_literals;

// Deadlines stay on their 20 ms grid: a tick that ran late keeps the next one where it was,
// and one that ran later than the next skips to the first deadline still ahead.
TEST(NextDeadline, StaysOnTheGridAndSkipsWhatWasMissed) {
  struct Case {
    std::chrono::microseconds tick_over;  // after the due time
    std::chrono::milliseconds next;       // after the due time
  };
  const std::vector<Case> cases = {
      {0us, 20ms},  {1us, 20ms},      {5ms, 20ms},  {19'999us, 20ms},
      {20ms, 40ms}, {20'001us, 40ms}, {59ms, 60ms}, {1'000'010us, 1'020ms},
  };
  const auto due = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    EXPECT_EQ(next_deadline(due, due + c.tick_over) - due, c.next)
        << "tick over " << c.tick_over.count() << " us after it was due";
  }
  // A clock read before the due time (the wait woke a hair early) changes nothing.
  EXPECT_EQ(next_deadline(due, due - 1ms) - due, 20ms);
}

}  // namespace
}  // namespace corvane::calls::engine
