/*
 * Checks vad_step, which measures a block's level in dB and decides whether someone is speaking,
 * keeping its noise floor, onset count and hangover count in a detector the caller owns. Blocks of
 * constant samples at a chosen level go through one detector in order, so each answer depends on
 * the blocks before it, and each case starts from its own detector. The tests cover the level
 * alone, then runs of blocks with the state they leave, then the exact float boundaries of the two
 * margins above the floor.
 */
#include "core/calls/device/vad.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace corvane::calls::device {
namespace {

constexpr std::size_t block_samples = 480;
using Block = std::array<float, block_samples>;

// A block of constant samples whose level is `db` (to within a thousandth of a dB, the
// detector's 1e-10 taken into account); -100 gives zeros.
Block at(float db) {
  Block block;
  // At -100 and below, the power minus 1e-10 is about zero or negative and the square root could
  // give NaN, hence the separate branch. At -20 the sample is sqrt(0.01 - 1e-10), very nearly 0.1.
  block.fill(db <= -100.0f ? 0.0f
                           : static_cast<float>(std::sqrt(std::pow(10.0, db / 10.0) - 1e-10)));
  return block;
}

VoiceActivity step(VoiceActivityDetector& d, const Block& block) {
  return vad_step(d, block.data(), block.size());
}

TEST(VadStep, Level) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> samples;
    float level;
    float tolerance;
  };
  // The level comes from the mean square, so alternating signs don't cancel: 0.01 squared is 1e-4,
  // or -40 dB. Samples of 1e-7 add only 1e-14 to the 1e-10, which stays within 0.001 dB of -100.
  const std::vector<Case> cases = {
      {"480 zeros", std::vector<float>(480, 0.0f), -100.0f, 0.0f},
      {"no samples", {}, -100.0f, 0.0f},
      {"a not-a-number sample", {0.5f, nan, 0.5f}, -100.0f, 0.0f},
      {"full scale", std::vector<float>(480, 1.0f), 0.0f, 1e-4f},
      {"constant 0.1", std::vector<float>(480, 0.1f), -20.0f, 1e-4f},
      {"alternating 0.01", {0.01f, -0.01f, 0.01f, -0.01f}, -40.0f, 1e-3f},
      {"tiny samples", std::vector<float>(480, 1e-7f), -100.0f, 1e-3f},
  };
  for (const Case& c : cases) {
    VoiceActivityDetector d;
    // The empty case also passes a null pointer, so a count of zero must be enough to keep the
    // samples from being read.
    const auto got = vad_step(d, c.samples.empty() ? nullptr : c.samples.data(), c.samples.size());
    EXPECT_NEAR(got.level, c.level, c.tolerance) << c.name;
    if (c.tolerance == 0.0f) {
      EXPECT_EQ(got.level, c.level) << c.name;
    }
  }
}

// A run of `blocks` blocks at `db`, each of which must answer `speaking`.
struct Blocks {
  float db;
  int blocks;
  bool speaking;
};

struct State {
  float floor;
  std::uint32_t onset_count;
  std::uint32_t hangover_count;
  bool speaking;
};

TEST(VadStep, Behaviour) {
  struct Case {
    const char* name;
    VoiceActivityDetector start;
    std::vector<Blocks> runs;
    std::optional<State> end;  // floor to within 0.01 dB
  };
  const VoiceActivityDetector fresh;
  VoiceActivityDetector speaking_uninitialised;
  speaking_uninitialised.speaking = true;
  VoiceActivityDetector counted;  // initialised with counters that the first block must keep
  counted.onset_count = 2;
  counted.hangover_count = 7;

  // The expected floors follow from a rise of 0.05 dB for each block above the floor: four blocks
  // take -60 to -59.8, and a hundred take -100 to -95. In the onset cases, -40 over a floor near
  // -60 is loud and counts, -50 is about 10 dB above and leaves the count alone, and -55 is under
  // 6 dB above and clears it.
  const std::vector<Case> cases = {
      {"silence is never speech",
       fresh,
       {{-100, 1, false}, {-100, 200, false}},
       State{-100, 0, 0, false}},
      {"the first block only sets the floor, however loud",
       counted,
       {{-10, 1, false}},
       State{-10, 2, 7, false}},
      {"the first block answers the stored speaking",
       speaking_uninitialised,
       {{-60, 1, true}},
       State{-60, 0, 0, true}},
      {"onset needs four loud blocks",
       fresh,
       {{-60, 1, false}, {-40, 3, false}, {-40, 1, true}},
       State{-59.8f, 4, 0, true}},
      {"a steady tone over silence is speech after four blocks, then the floor creeps",
       fresh,
       {{-100, 1, false}, {-20, 3, false}, {-20, 97, true}},
       State{-95.0f, 4, 0, true}},
      {"a block under floor + 6 breaks an onset",
       fresh,
       {{-60, 1, false}, {-40, 3, false}, {-55, 1, false}, {-40, 3, false}, {-40, 1, true}},
       std::nullopt},
      {"between the margins an onset holds",
       fresh,
       {{-60, 1, false}, {-40, 3, false}, {-50, 1, false}, {-40, 1, true}},
       std::nullopt},
      {"below -50 dB is never speech, but keeps the onset count",
       fresh,
       {{-80, 1, false}, {-40, 2, false}, {-52, 10, false}},
       State{-79.4f, 2, 0, false}},
      {"an onset interrupted by blocks at -52 dB goes on",
       fresh,
       {{-80, 1, false}, {-40, 2, false}, {-52, 10, false}, {-40, 1, false}, {-40, 1, true}},
       std::nullopt},
      {"a block under -56 dB resets the onset count",
       fresh,
       {{-80, 1, false}, {-40, 2, false}, {-57, 1, false}},
       State{-79.85f, 0, 0, false}},
      {"after a reset at -57 dB the onset starts again",
       fresh,
       {{-80, 1, false}, {-40, 2, false}, {-57, 1, false}, {-40, 3, false}, {-40, 1, true}},
       std::nullopt},
      {"the floor follows a quieter level at once",
       fresh,
       {{-60, 1, false}, {-40, 3, false}, {-75, 1, false}},
       State{-75, 0, 0, false}},
      {"the floor rises to a level just above it and no further",
       fresh,
       {{-60, 1, false}, {-59.98f, 3, false}},
       State{-59.98f, 0, 0, false}},
      {"35 quiet blocks end speech",
       fresh,
       {{-60, 1, false}, {-40, 3, false}, {-40, 1, true}, {-100, 34, true}, {-100, 1, false}},
       State{-100, 0, 35, false}},
      {"a voice block restarts the hangover",
       fresh,
       {{-60, 1, false},
        {-40, 3, false},
        {-40, 1, true},
        {-100, 20, true},
        {-40, 1, true},
        {-100, 34, true},
        {-100, 1, false}},
       State{-100, 0, 35, false}},
      {"a block under -56 dB is quiet even far above the floor",
       fresh,
       {{-100, 1, false}, {-40, 3, false}, {-40, 1, true}, {-58, 34, true}, {-58, 1, false}},
       std::nullopt},
      {"after speech a new onset starts from zero",
       fresh,
       {{-60, 1, false},
        {-40, 3, false},
        {-40, 1, true},
        {-100, 34, true},
        {-100, 1, false},
        {-40, 3, false},
        {-40, 1, true}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceActivityDetector d = c.start;
    int index = 0;
    for (const Blocks& run : c.runs) {
      for (int b = 0; b < run.blocks; ++b, ++index) {
        const auto got = step(d, at(run.db));
        // Stops at the first wrong answer, since the detector's state carries into the later
        // blocks.
        ASSERT_EQ(got.speaking, run.speaking) << "block " << index << " at " << run.db << " dB";
      }
    }
    if (!c.end) continue;
    EXPECT_TRUE(d.initialised);
    EXPECT_NEAR(d.floor, c.end->floor, 0.01f);
    EXPECT_EQ(d.onset_count, c.end->onset_count);
    EXPECT_EQ(d.hangover_count, c.end->hangover_count);
    EXPECT_EQ(d.speaking, c.end->speaking);
  }
}

// A floor `margin` dB below `level` exactly, in the detector's own float arithmetic.
float floor_exactly_below(float level, float margin) {
  // The subtraction rounds, so adding the margin back may miss the level; the loops then move the
  // floor one float at a time. Stepping towards 0 raises it only because the floor is negative.
  float floor = level - margin;
  while (floor + margin > level) floor = std::nextafter(floor, -1000.0f);
  while (floor + margin < level) floor = std::nextafter(floor, 0.0f);
  return floor;
}

TEST(VadStep, MarginsAreInclusive) {
  const Block block = at(-30);
  VoiceActivityDetector probe;
  // The level is read back from the detector because at() is only close to -30, while these cases
  // need the exact float.
  const float level = step(probe, block).level;

  struct Case {
    const char* name;
    bool speaking;
    float margin;
    int ulps_above;  // the floor moved up by this many steps: the block is just below the margin
    bool answer;
    std::uint32_t onset_count;
    std::uint32_t hangover_count;
  };
  // The counters start one short of their limits, at 3 and 34, so a single block shows the
  // outcome: a loud one makes 4 and starts speech, a quiet one makes 35 and ends it. The exact 12
  // dB row also needs the comparison to use the floor from before its 0.05 dB rise.
  const Case cases[] = {
      {"exactly 12 dB above counts as loud", false, 12, 0, true, 4, 0},
      {"just under 12 dB above holds the onset", false, 12, 1, false, 3, 34},
      {"exactly 6 dB above keeps speech", true, 6, 0, true, 3, 0},
      {"just under 6 dB above is quiet", true, 6, 1, false, 0, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float floor = floor_exactly_below(level, c.margin);
    // Floats near -42 or -36 are spaced twice as widely as near -30, so not every level has a
    // floor that adds back to it exactly.
    ASSERT_EQ(floor + c.margin, level);
    for (int i = 0; i < c.ulps_above; ++i) floor = std::nextafter(floor, 0.0f);
    if (c.ulps_above > 0) {
      ASSERT_GT(floor + c.margin, level);
    }
    // Marked as initialised, or the block would merely set the floor instead of being judged
    // against it.
    VoiceActivityDetector d{true, floor, 3, 34, c.speaking};
    EXPECT_EQ(step(d, block).speaking, c.answer);
    EXPECT_EQ(d.onset_count, c.onset_count);
    EXPECT_EQ(d.hangover_count, c.hangover_count);
  }
}

}  // namespace
}  // namespace corvane::calls::device
