#include "core/calls/device/fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <numbers>
#include <string>
#include <vector>

#include "core/calls/device/stream_callbacks.h"

namespace corvane::calls::device {
namespace {

constexpr std::size_t frame = 960;

// Samples whose values are their own running number, so a test can tell which ones it got.
std::vector<float> numbered(std::size_t from, std::size_t count) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<float>(from + i);
  return v;
}

// Feeds `count` samples as capture buffers of at most `chunk`.
void capture(SampleFifo& fifo, std::size_t count, std::size_t chunk = 480) {
  while (count > 0) {
    const std::size_t n = std::min(count, chunk);
    fifo.push_captured(std::vector<float>(n, 0.25f));
    count -= n;
  }
}

bool read(SampleFifo& fifo) {
  std::vector<float> f(frame);
  return fifo.take_frame(f);
}

TEST(SampleFifo, SilenceUntilTheTargetThenTheOldestFrame) {
  for (const std::size_t chunk : {96u, 441u, 480u, 960u}) {
    SCOPED_TRACE("device buffers of " + std::to_string(chunk));
    SampleFifo fifo(capture_fifo_target);
    std::size_t arrived = 0;
    std::vector<float> got(frame, -1.0f);
    while (true) {
      fifo.push_captured(numbered(arrived, chunk));
      arrived += chunk;
      const bool audio = fifo.take_frame(got);
      if (arrived < capture_fifo_target) {
        ASSERT_FALSE(audio) << "after " << arrived << " samples";
        ASSERT_EQ(got, std::vector<float>(frame, 0.0f));
        // The reader's silent frames take nothing.
        ASSERT_EQ(fifo.size(), arrived);
        continue;
      }
      ASSERT_TRUE(audio) << "after " << arrived << " samples";
      EXPECT_EQ(got, numbered(0, frame));
      EXPECT_EQ(fifo.size(), arrived - frame);
      EXPECT_TRUE(fifo.primed());
      EXPECT_EQ(fifo.target(), capture_fifo_target);
      break;
    }
  }
}

TEST(SampleFifo, EachUnderrunLengthensTheWaitUpToTheMax) {
  SampleFifo fifo(capture_fifo_target);
  std::size_t expected = capture_fifo_target;
  for (int underruns = 0; underruns <= 13; ++underruns) {
    SCOPED_TRACE("after " + std::to_string(underruns) + " underruns");
    ASSERT_EQ(fifo.target(), expected);
    ASSERT_FALSE(fifo.primed());
    // One sample short of the target is still silence; the target itself starts the reader.
    capture(fifo, expected - 1);
    ASSERT_FALSE(read(fifo));
    capture(fifo, 1);
    ASSERT_TRUE(read(fifo));
    while (fifo.size() >= frame) ASSERT_TRUE(read(fifo));
    ASSERT_FALSE(read(fifo));  // the underrun
    EXPECT_EQ(fifo.take_all().size(), expected % frame);
    expected = std::min(expected + frame, fifo_max_target);
  }
  // 2,880 + 12 × 960 is the max; the thirteenth stays there.
  EXPECT_EQ(fifo.target(), fifo_max_target);
}

TEST(SampleFifo, LargeCaptureBuffersRaiseTheTarget) {
  struct Case {
    std::size_t start;
    std::vector<std::size_t> buffers;
    std::size_t target;
  };
  const std::vector<Case> cases = {
      {2'880, {960}, 2'880},               // 960 + 1,920 is no more than the target
      {2'880, {961}, 2'881},               //
      {2'880, {4'000, 480}, 5'920},        // never lowered by a smaller one after it
      {1'920, {0}, 1'920},                 //
      {2'880, {20'000}, fifo_max_target},  // bounded by the max target
      {20'000, {480}, fifo_max_target},    // so is a target given at creation
  };
  for (const Case& c : cases) {
    SampleFifo fifo(c.start);
    for (const std::size_t n : c.buffers) fifo.push_captured(std::vector<float>(n, 0.0f));
    EXPECT_EQ(fifo.target(), c.target) << "start " << c.start << ", first " << c.buffers[0];
  }
}

TEST(SampleFifo, StoppedSpeakersAreTrimmed) {
  SampleFifo fifo(playback_fifo_target);
  std::size_t before = 0;
  std::vector<std::size_t> trims;
  for (int i = 0; i < 30; ++i) {
    fifo.push(numbered(static_cast<std::size_t>(i) * frame, frame));
    const std::size_t now = fifo.size();
    EXPECT_LE(now, 2 * playback_fifo_target + 9'600) << "frame " << i;
    if (now < before) trims.push_back(now);
    before = now;
  }
  // 14 frames fit under 13,440; the 15th and the 26th trip the trim.
  EXPECT_EQ(trims, (std::vector<std::size_t>{3'840, 3'840}));
  EXPECT_EQ(fifo.target(), playback_fifo_target);
  // The trim keeps the newest samples.
  const std::vector<float> all = fifo.take_all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), static_cast<float>(30 * frame - 1));
  EXPECT_EQ(all.front(), static_cast<float>(30 * frame - all.size()));
}

TEST(SampleFifo, TakeAllEmptiesAndKeepsTheReaderState) {
  SampleFifo fifo(capture_fifo_target);
  fifo.push(numbered(0, 4'000));
  ASSERT_TRUE(read(fifo));
  const std::size_t target = fifo.target();
  EXPECT_EQ(fifo.take_all(), numbered(frame, 4'000 - frame));
  EXPECT_EQ(fifo.size(), 0u);
  EXPECT_TRUE(fifo.primed());
  EXPECT_EQ(fifo.target(), target);
  EXPECT_TRUE(fifo.take_all().empty());
}

// The speakers' drain at 48 kHz: 480-sample blocks go to the pending queue unchanged.
TEST(SampleFifo, FillPendingPrimesDrainsAndUnderruns) {
  SampleFifo fifo(playback_fifo_target);
  Resampler pass;  // step 1.0
  std::deque<float> pending;

  // A 10 ms device buffer raises the target to 480 + 1,920.
  fifo.fill_pending(480, 48'000, pass, pending);
  EXPECT_EQ(fifo.target(), 2'400u);
  EXPECT_TRUE(pending.empty());

  fifo.push(numbered(0, 2'399));
  fifo.fill_pending(480, 48'000, pass, pending);
  EXPECT_TRUE(pending.empty()) << "primes only at the target";
  fifo.push(numbered(2'399, 1));
  fifo.fill_pending(480, 48'000, pass, pending);
  EXPECT_TRUE(fifo.primed());
  EXPECT_EQ(std::vector<float>(pending.begin(), pending.end()), numbered(0, 480));
  pending.clear();

  // A buffer wants whole blocks until it is covered: 1,000 frames take three.
  fifo.fill_pending(1'000, 48'000, pass, pending);
  EXPECT_EQ(std::vector<float>(pending.begin(), pending.end()), numbered(480, 1'440));
  EXPECT_EQ(fifo.target(), 2'920u);
  EXPECT_EQ(fifo.size(), 480u);
  pending.clear();

  // Fewer than 480 left: the reader waits again and the target grows by 960.
  fifo.fill_pending(960, 48'000, pass, pending);
  EXPECT_EQ(pending.size(), 480u);
  EXPECT_FALSE(fifo.primed());
  EXPECT_EQ(fifo.target(), 2'920u + 960u);

  // Hostile rates and steps take nothing.
  Resampler stuck{0.0};
  fifo.push(numbered(0, 5'000));
  pending.clear();
  fifo.fill_pending(480, 0, pass, pending);
  fifo.fill_pending(480, 48'000, stuck, pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(fifo.size(), 5'000u);
}

// ---- Latency after stalls -------------------------------------------------------------------
//
// A simulated millisecond clock drives one producer and one reader on their usual schedules:
//   capture:  the microphone delivers 480 samples every 10 ms, the engine reads 960 every 20 ms;
//   playback: the engine writes 960 every 20 ms, the speakers drain 480 every 10 ms.
// A producer stall holds the device's samples back and delivers them all as one buffer when it
// ends; a reader stall loses the reads that fall into it (the engine doesn't catch up).
// The latency is the queue's level just before each read (plus the speakers' pending samples),
// averaged over a second of reads.

enum class Side { capture, playback };

class StallSim {
 public:
  explicit StallSim(Side side)
      : side_(side), fifo_(side == Side::capture ? capture_fifo_target : playback_fifo_target) {}

  void run(int ms) {
    for (int i = 0; i < ms; ++i) tick();
  }
  void stall_producer(int ms) { producer_stalled_until_ = now_ + ms; }
  void stall_reader(int ms) { reader_stalled_until_ = now_ + ms; }

  // The mean level before the reads of the last `ms` milliseconds.
  double latency(int ms = 1'000) const {
    double sum = 0.0;
    int count = 0;
    for (auto it = levels_.rbegin(); it != levels_.rend() && it->first > now_ - ms; ++it) {
      sum += static_cast<double>(it->second);
      ++count;
    }
    return count == 0 ? 0.0 : sum / count;
  }
  const SampleFifo& fifo() const { return fifo_; }
  int silent_reads() const { return silent_reads_; }

 private:
  void tick() {
    const bool producer_due = side_ == Side::capture ? now_ % 10 == 0 : now_ % 20 == 0;
    const bool reader_due = side_ == Side::capture ? now_ % 20 == 5 : now_ % 10 == 5;
    if (producer_due || now_ == producer_stalled_until_) produce();
    if (reader_due && now_ >= reader_stalled_until_) consume();
    ++now_;
  }

  void produce() {
    if (now_ < producer_stalled_until_) return;
    // Everything made since the last delivery: 10 or 20 ms, or the whole stall.
    const std::size_t n = static_cast<std::size_t>(now_ - delivered_at_) * 48;
    delivered_at_ = now_;
    if (n == 0) return;
    std::vector<float> samples(n);
    for (float& s : samples) s = 0.3f * std::sin(phase_++ * 2.0 * std::numbers::pi * 440 / 48'000);
    if (side_ == Side::capture) {
      fifo_.push_captured(samples);
    } else {
      fifo_.push(samples);
    }
  }

  void consume() {
    if (side_ == Side::capture) {
      levels_.emplace_back(now_, fifo_.size());
      std::vector<float> f(frame);
      if (!fifo_.take_frame(f)) ++silent_reads_;
    } else {
      levels_.emplace_back(now_, fifo_.size() + pending_.size());
      fifo_.fill_pending(480, 48'000, resampler_, pending_);
      if (pending_.size() < 480) ++silent_reads_;
      pending_.erase(pending_.begin(),
                     pending_.begin() + std::min<std::ptrdiff_t>(480, pending_.size()));
    }
  }

  Side side_;
  SampleFifo fifo_;
  Resampler resampler_;
  std::deque<float> pending_;
  int now_ = 0;
  int delivered_at_ = -10;
  int producer_stalled_until_ = -1;
  int reader_stalled_until_ = -1;
  double phase_ = 0.0;
  int silent_reads_ = 0;
  std::vector<std::pair<int, std::size_t>> levels_;
};

// A 44 ms stall costs latency only for a while: about 30 s later the level is back near where
// it was and the target is back at its start. On the playback side the level before a read
// swings by the engine's 960-sample frame around the target, so the most the excess drop leaves
// is 20 ms above the target's swing: 30 ms above the mean level before the stall.
TEST(SampleFifoStalls, LatencyComesBack) {
  enum class Who { producer, reader };
  struct Case {
    const char* name;
    Side side;
    Who who;
    double grows_by;        // at least this much right after the stall
    bool target_raised;     // the stall always raises the target
    double settles_within;  // the level 30 s later, against the one before
  };
  const Case cases[] = {
      {"microphone held back, then one burst", Side::capture, Who::producer, 0.0, true, 960.0},
      {"engine misses two reads", Side::capture, Who::reader, 1'900.0, false, 960.0},
      // Whether the speakers underrun (and the target rises) depends on the phase.
      {"engine misses two writes, then catches up", Side::playback, Who::producer, 0.0, false,
       1'440.0},
      {"speakers held back", Side::playback, Who::reader, 1'900.0, false, 1'440.0},
  };
  for (const Case& c : cases) {
    for (const int phase : {0, 7, 14}) {
      SCOPED_TRACE(std::string(c.name) + ", phase " + std::to_string(phase));
      StallSim sim(c.side);
      sim.run(10'000 + phase);
      const double before = sim.latency();
      const std::size_t target_before = sim.fifo().target();
      if (c.who == Who::producer) {
        sim.stall_producer(44);
      } else {
        sim.stall_reader(44);
      }
      sim.run(300);
      EXPECT_GE(sim.latency(200), before + c.grows_by);
      if (c.target_raised) {
        EXPECT_GT(sim.fifo().target(), target_before);
      }
      sim.run(1'000);
      const int silent = sim.silent_reads();

      sim.run(30'000);
      EXPECT_LE(sim.latency(), before + c.settles_within);
      sim.run(10'000);
      EXPECT_EQ(sim.fifo().target(), target_before);
      // Giving latency back never starves the reader.
      EXPECT_EQ(sim.silent_reads(), silent);
    }
  }
}

TEST(SampleFifoStalls, RepeatedStallsDoNotAccumulate) {
  for (const Side side : {Side::capture, Side::playback}) {
    SCOPED_TRACE(side == Side::capture ? "capture" : "playback");
    StallSim sim(side);
    sim.run(10'000);
    const double before = sim.latency();
    const std::size_t target_before = sim.fifo().target();
    const double allowed = side == Side::capture ? 960.0 : 1'440.0;
    for (int i = 0; i < 12; ++i) {
      // Alternately the producer and the reader, each stall 30 s after the last.
      if (i % 2 == 0) {
        sim.stall_producer(44);
      } else {
        sim.stall_reader(44);
      }
      sim.run(30'000);
      EXPECT_LE(sim.latency(), before + allowed) << "after stall " << i;
      EXPECT_LE(sim.fifo().target(), target_before + 960) << "after stall " << i;
    }
  }
}

// Content the excess drop can tell apart: loud noise, with a quiet 440 Hz tone in one stretch.
struct Quiet {
  std::size_t from;
  std::size_t length;
};

float loud_or_quiet(std::size_t i, const Quiet& quiet) {
  if (i >= quiet.from && i < quiet.from + quiet.length) {
    return 0.1f * static_cast<float>(
                      std::sin(static_cast<double>(i) * 2.0 * std::numbers::pi * 440.0 / 48'000.0));
  }
  std::uint32_t x = static_cast<std::uint32_t>(i) * 2'654'435'761u;
  x ^= x >> 15;
  const float magnitude = 0.4f + 0.4f * static_cast<float>(x % 1'001) / 1'000.0f;
  return i % 2 ? magnitude : -magnitude;  // never as small as the quiet tone
}

// The reader has held the level 960 samples above the target for 49 frames; the 50th read
// makes it a second and 10 ms go at the quietest point near the head.
TEST(SampleFifoExcessDrop, RemovesTheQuietestWindowNearTheHead) {
  constexpr std::size_t level = 4'800;      // before each read; the target is 2,880
  constexpr std::size_t head = 49 * frame;  // the oldest sample at the 50th read
  struct Case {
    const char* name;
    std::size_t quiet_from;  // relative to the head at the 50th read
    bool quiet_shrinks;
  };
  const Case cases[] = {
      {"quiet stretch in the first 60 ms", 1'000, true},
      {"quiet stretch at the very head", 0, true},
      {"quiet stretch beyond 60 ms is left alone", 3'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Quiet quiet{head + c.quiet_from, 1'200};
    SampleFifo fifo(capture_fifo_target);
    std::size_t pushed = 0;
    const auto push = [&](std::size_t n) {
      std::vector<float> v(n);
      for (float& s : v) s = loud_or_quiet(pushed++, quiet);
      fifo.push(v);
    };
    push(level);
    std::vector<float> got(frame);
    for (int read = 0; read < 49; ++read) {
      ASSERT_TRUE(fifo.take_frame(got));
      push(frame);
      ASSERT_EQ(fifo.size(), level) << "no drop before a second of reads, read " << read;
    }
    ASSERT_TRUE(fifo.take_frame(got));
    // The frame read right after the drop is still the oldest one: nothing before the cut moved.
    const std::size_t untouched = c.quiet_shrinks ? std::min(frame, c.quiet_from) : 0;
    for (std::size_t i = 0; i < untouched; ++i) {
      ASSERT_EQ(got[i], loud_or_quiet(head + i, quiet)) << i;
    }
    std::vector<float> rest = fifo.take_all();
    ASSERT_EQ(rest.size() + frame, level - 480);
    rest.insert(rest.begin(), got.begin(), got.end());

    std::size_t quiet_left = 0;
    float steepest = 0.0f;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const bool is_quiet = std::abs(rest[i]) <= 0.1f;
      quiet_left += is_quiet;
      if (is_quiet && i > 0 && std::abs(rest[i - 1]) <= 0.1f) {
        steepest = std::max(steepest, std::abs(rest[i] - rest[i - 1]));
      }
    }
    if (c.quiet_shrinks) {
      EXPECT_NEAR(static_cast<double>(quiet_left), 1'200.0 - 480.0, 10.0);
      // The tone's own steepest step is 0.0058; a bare cut would jump by up to 0.19.
      EXPECT_LE(steepest, 0.01f) << "the seam clicks";
    } else {
      EXPECT_GE(quiet_left, 1'200u);
    }
  }
}

// A level held above the target comes down 10 ms a second until it is within 20 ms of the
// target, and never below what the reader needs: the target and the read about to happen.
TEST(SampleFifoExcessDrop, StopsWhereTheReaderNeedsIt) {
  struct Case {
    const char* name;
    std::size_t target;
    bool speakers;  // 480-sample blocks through fill_pending instead of 960-sample frames
    std::size_t level;
    std::size_t settles_at;
    bool live = true;
  };
  const Case cases[] = {
      {"microphone, 40 ms over", 2'880, false, 4'800, 3'840},
      {"microphone, just over", 2'880, false, 3'841, 3'361},
      {"tiny target, too short to drop", 0, false, 1'000, 1'000},
      {"tiny target, one drop", 0, false, 1'500, 1'020},
      {"tiny target, barely over", 0, false, 961, 961},
      {"speakers", playback_fifo_target, true, 5'000, 3'080},  // the target becomes 2,400
      {"the test tone's FIFO isn't live: nothing is dropped", playback_fifo_target, true, 5'000,
       5'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleFifo fifo(c.target, c.live);
    Resampler pass;
    std::deque<float> pending;
    const std::size_t read = c.speakers ? 480 : frame;
    fifo.push(std::vector<float>(c.level, 0.25f));
    std::vector<float> got(frame);
    std::size_t lowest = c.level;
    for (int i = 0; i < 20'000; ++i) {  // 200 s or 400 s of reads
      lowest = std::min(lowest, fifo.size());
      if (c.speakers) {
        fifo.fill_pending(480, 48'000, pass, pending);
        ASSERT_EQ(pending.size(), 480u) << "read " << i;
        pending.clear();
      } else {
        ASSERT_TRUE(fifo.take_frame(got)) << "read " << i;
      }
      fifo.push(std::vector<float>(read, 0.25f));
    }
    EXPECT_EQ(fifo.size(), c.settles_at);
    EXPECT_EQ(lowest, c.settles_at);
  }
}

TEST(SampleFifoRelax, TargetComesBackAfterTenQuietSeconds) {
  SampleFifo fifo(capture_fifo_target);
  std::vector<float> got(frame);
  const auto steady = [&](int reads) {
    for (int i = 0; i < reads; ++i) {
      fifo.push_captured(std::vector<float>(frame, 0.1f));
      ASSERT_TRUE(fifo.take_frame(got));
    }
  };
  fifo.push_captured(std::vector<float>(4'000, 0.1f));  // one large buffer: 5,920
  ASSERT_EQ(fifo.target(), 5'920u);
  while (fifo.size() < fifo.target()) fifo.push_captured(std::vector<float>(frame, 0.1f));
  steady(499);
  EXPECT_EQ(fifo.target(), 5'920u) << "499 reads are not yet ten seconds";
  steady(1);
  EXPECT_EQ(fifo.target(), 5'440u);

  // An underrun starts the count again.
  steady(300);
  while (fifo.take_frame(got)) {
  }
  ASSERT_EQ(fifo.target(), 6'400u);
  fifo.push_captured(std::vector<float>(frame, 0.1f));
  while (fifo.size() < fifo.target()) fifo.push_captured(std::vector<float>(frame, 0.1f));
  steady(499);
  EXPECT_EQ(fifo.target(), 6'400u);
  steady(1);
  EXPECT_EQ(fifo.target(), 5'920u);

  // So does a large buffer that raises it.
  steady(300);
  fifo.push_captured(std::vector<float>(4'100, 0.1f));
  ASSERT_EQ(fifo.target(), 6'020u);
  steady(499);
  EXPECT_EQ(fifo.target(), 6'020u);
  steady(1);
  EXPECT_EQ(fifo.target(), 5'540u);

  // Down to the start value, never below; buffers of 960 hold no higher floor.
  steady(500 * 7);
  EXPECT_EQ(fifo.target(), capture_fifo_target);

  // A device with 1,920-sample buffers holds it at 3,840 instead: lower, and every buffer
  // would raise it again.
  SampleFifo big(capture_fifo_target);
  big.push_captured(std::vector<float>(4'000, 0.1f));
  while (big.size() < big.target()) big.push_captured(std::vector<float>(1'920, 0.1f));
  for (int i = 0; i < 250 * 10; ++i) {
    big.push_captured(std::vector<float>(1'920, 0.1f));
    ASSERT_TRUE(big.take_frame(got));
    ASSERT_TRUE(big.take_frame(got));
  }
  EXPECT_EQ(big.target(), 3'840u);
}

}  // namespace
}  // namespace corvane::calls::device
