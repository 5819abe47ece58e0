// The wait between tries of an approved add whose person has no key packages yet.
#include <gtest/gtest.h>

#include "core/client/groups/housekeeping.h"

namespace corvane::client::groups {
namespace {

TEST(AddRetry, StartsAtAMinuteDoublesAndStopsAtAnHour) {
  struct Case {
    std::uint64_t last, next;
  };
  const Case cases[] = {{0, 60},       {60, 120},     {120, 240},   {1920, 3600},
                        {2000, 3600},  {3600, 3600},  {1u << 30, 3600}};
  for (const Case& c : cases)
    EXPECT_EQ(next_add_retry(c.last), c.next) << "after a wait of " << c.last << " s";
}

}  // namespace
}  // namespace corvane::client::groups
