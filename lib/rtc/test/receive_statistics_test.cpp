#include "receive_statistics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc::detail {
namespace {

struct Case {
  const char* name;
  std::vector<std::uint16_t> sequences;
  std::uint32_t highest;
  std::int32_t lost;
  std::uint8_t fraction;
};

// Packets 20 ms apart that arrive exactly on time, in the order given.
TEST(RtcReceiveStatistics, CountsLossWrapsAndReordering) {
  const Case cases[] = {
      {"in order", {10, 11, 12, 13}, 13, 0, 0},
      {"one lost", {10, 11, 13, 14}, 14, 1, 256 / 5},
      {"reordered", {10, 12, 11, 13}, 13, 0, 0},
      {"duplicated", {10, 11, 11, 12}, 12, -1, 0},
      {"wraps", {65534, 65535, 0, 1}, 65536 + 1, 0, 0},
      {"late across the wrap", {65535, 1, 0, 2}, 65536 + 2, 0, 0},
      {"half lost", {0, 2, 4, 6}, 6, 3, 256 * 3 / 7},
      // A jump too far for loss is a source starting over once the next packet follows it.
      {"restart", {100, 101, 40000, 40001, 40002}, 40002, 0, 0},
      {"lone jump ignored", {100, 101, 40000, 102}, 102, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveStatistics s;
    for (std::uint16_t seq : c.sequences) {
      s.on_packet(seq, 960u * seq, 960u * seq + 5000);
    }
    const ReportBlock b = s.report(42);
    EXPECT_EQ(b.ssrc, 42u);
    EXPECT_EQ(b.highest_sequence, c.highest);
    EXPECT_EQ(b.cumulative_lost, c.lost);
    EXPECT_EQ(b.fraction_lost, c.fraction);
  }
}

TEST(RtcReceiveStatistics, FractionCoversOnlyTheLastInterval) {
  ReceiveStatistics s;
  for (std::uint16_t seq : {0, 1, 3, 4}) s.on_packet(seq, 960u * seq, 960u * seq);
  EXPECT_EQ(s.report(1).fraction_lost, 256 / 5);
  for (std::uint16_t seq : {5, 6, 7, 8}) s.on_packet(seq, 960u * seq, 960u * seq);
  const ReportBlock b = s.report(1);
  EXPECT_EQ(b.fraction_lost, 0);
  EXPECT_EQ(b.cumulative_lost, 1);
}

TEST(RtcReceiveStatistics, JitterFollowsVaryingTransit) {
  ReceiveStatistics steady;
  ReceiveStatistics shaky;
  for (std::uint16_t seq = 0; seq < 200; ++seq) {
    steady.on_packet(seq, 960u * seq, 960u * seq + 100);
    // Every other packet 10 ms (480 units) late.
    shaky.on_packet(seq, 960u * seq, 960u * seq + 100 + (seq % 2) * 480);
  }
  EXPECT_EQ(steady.report(1).jitter, 0u);
  // The estimate converges to the mean deviation, 480.
  EXPECT_NEAR(static_cast<double>(shaky.report(1).jitter), 480.0, 30.0);
}

}  // namespace
}  // namespace rtc::detail
