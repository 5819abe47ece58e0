#include "core/platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/diag.h"

namespace corvane::platform {
namespace {

TEST(ClockSkewWords, WordsAtEveryBoundary) {
  struct Case {
    std::int64_t d;
    const char* words;
  };
  const Case cases[] = {
      {1, "1 second ahead of"},
      {0, "0 seconds behind"},
      {-1, "1 second behind"},
      {89, "89 seconds ahead of"},
      {90, "2 minutes ahead of"},
      {-90, "2 minutes behind"},
      {5'399, "90 minutes ahead of"},
      {5'400, "2 hours ahead of"},
      {129'599, "36 hours ahead of"},
      {129'600, "2 days ahead of"},
      {-129'600, "2 days behind"},
      // The magnitude of the most negative value doesn't fit in int64_t.
      {std::numeric_limits<std::int64_t>::min(), "106751991167301 days behind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(skew_words(c.d), c.words);
  }
}

class CorrectedClock : public ::testing::Test {
 protected:
  void TearDown() override { set_clock_offset(0); }
};

TEST_F(CorrectedClock, NowAddsTheOffsetToTheSystemClock) {
  for (std::int64_t offset : {std::int64_t{0}, std::int64_t{3'600}, std::int64_t{-300}}) {
    SCOPED_TRACE(offset);
    set_clock_offset(offset);
    EXPECT_EQ(clock_offset(), offset);
    // Read the bare clock on both sides, so a second ticking over in between can't fail this.
    auto before = static_cast<std::int64_t>(unix_now());
    auto corrected = static_cast<std::int64_t>(now());
    auto after = static_cast<std::int64_t>(unix_now());
    EXPECT_GE(corrected, before + offset);
    EXPECT_LE(corrected, after + offset);
  }
}

TEST_F(CorrectedClock, NowNeverLeavesTheRange) {
  set_clock_offset(-10'000'000'000);
  EXPECT_EQ(now(), 0u);
  set_clock_offset(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(now(), 0u);
  // A damaged stored offset must saturate, not wrap round to a time in the past.
  set_clock_offset(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(now(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// A server's word moves the clock at most three days either way, and each change is logged.
TEST_F(CorrectedClock, ServerCorrectionsStayWithinThreeDays) {
  struct Case {
    std::int64_t offset;
    bool taken;
    const char* line;  // the diagnostics line of a taken correction
  };
  const Case cases[] = {
      {300, true,
       "clock: hs1.test puts this device's clock 5 minutes behind its own; using an "
       "offset of 300 s"},
      {-300, true,
       "clock: hs1.test puts this device's clock 5 minutes ahead of its own; using "
       "an offset of -300 s"},
      {259'200, true,
       "clock: hs1.test puts this device's clock 3 days behind its own; using an "
       "offset of 259200 s"},
      {-259'200, true,
       "clock: hs1.test puts this device's clock 3 days ahead of its own; using "
       "an offset of -259200 s"},
      {259'201, false, nullptr},
      {-259'201, false, nullptr},
      {std::numeric_limits<std::int64_t>::max(), false, nullptr},
      {std::numeric_limits<std::int64_t>::min(), false, nullptr},
      {42, true, nullptr},  // no change, nothing to tell
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    set_clock_offset(42);
    diag::clear_for_tests();
    EXPECT_EQ(correct_clock(c.offset, "hs1.test"), c.taken);
    EXPECT_EQ(clock_offset(), c.taken ? c.offset : 42);
    const std::string logged = diag::dump();
    if (c.line) {
      EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

}  // namespace
}  // namespace corvane::platform
