#include "core/calls/engine/loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace corvane::calls::engine {
namespace {

using namespace std::chrono_literals;

// Deadlines stay on their 20 ms grid: a tick that ran late is followed at once by those it
// missed, up to 100 ms late; one later than that skips to the first deadline still ahead.
TEST(NextDeadline, CatchesUpOnTheGridAndSkipsAfterAStandstill) {
  struct Case {
    std::chrono::microseconds tick_over;  // after the due time
    std::chrono::milliseconds next;       // after the due time
  };
  const std::vector<Case> cases = {
      {0us, 20ms},      {1us, 20ms},    {19'999us, 20ms}, {20ms, 20ms},           {59ms, 20ms},
      {99'999us, 20ms}, {100ms, 120ms}, {119ms, 120ms},   {1'000'010us, 1'020ms},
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
