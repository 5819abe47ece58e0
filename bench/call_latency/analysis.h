// What the call latency bench makes of its recordings: where the clicks begin in each one, when
// each recorded sample was at its source on the steady clock, and which click at the ear is
// which click at the mouth.
//
// Stream timing: a recording's callback can run only after the samples it brings were at the
// source, so for every callback `at - delivered / rate` is a late estimate of when the stream's
// first sample was there; the smallest of them is the best. The timeline fits the stream's rate
// over the whole recording (a sink that renders ahead of time shows as a rate above 48 kHz)
// and takes the smallest estimate among the callbacks of the three seconds around each sample,
// so that a stream that lost samples or drifts is followed instead of measured from its first
// second for good. How much that minimum wanders over a recording shows how far the stream
// strayed from its fitted rate; two recordings of one source (the bench's twin) show the
// alignment error itself.
//
// Threads: none of its own; a `Recording`'s callback runs on the device layer's thread and
// hands its samples over under the recording's mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/device.h"

namespace bench::call_latency {

inline constexpr double rate = 48'000.0;
inline constexpr std::size_t click_samples = 240;    // 5 ms
inline constexpr std::size_t click_period = 24'000;  // 500 ms, the clicks' mean spacing

// Where each of `clicks` clicks starts, in samples from the first: 400 to 600 ms apart, the
// same pseudo-random spacing every run. Clicks at a fixed period would leave the pairing unable
// to tell a latency from one a period longer once the latency passes the period; irregular
// spacing lines up at one latency only.
std::vector<std::uint64_t> click_starts(std::size_t clicks);

// Seconds on the steady clock since the process started its first measurement.
double now_seconds();
// A reading of the steady clock in nanoseconds (another process's too: it is the system's
// monotonic clock) on the same scale.
double seconds_of_steady(std::int64_t ns);

// One callback of a recording: when it ran and how many samples the stream had delivered with
// it, counted from the stream's start.
struct Delivery {
  double at = 0;
  std::uint64_t total = 0;
};

class Timeline {
 public:
  explicit Timeline(const std::vector<Delivery>& deliveries);

  // When sample `n` of the recording was at its source, in `now_seconds` time.
  double time_of(std::uint64_t n) const;
  // The stream's rate as its callbacks show it, samples per second.
  double fitted_rate() const { return 1.0 / seconds_per_sample_; }
  // How far the start estimate moves over the recording (5th to 95th percentile of the
  // three-second minima), in ms.
  double wander_ms() const;

 private:
  double envelope(std::uint64_t n) const;

  double seconds_per_sample_ = 1.0 / rate;
  std::vector<double> window_min_;  // the smallest start estimate of each second's callbacks
};

// A click's first sample and the loudest sample of its first 10 ms.
struct Onset {
  std::uint64_t at = 0;
  float peak = 0;
};

// Finds click onsets in a stream fed piece by piece. A click begins where the signal first
// passes 30 % of its peak over the 10 ms after it crossed the gate (0.05), if that peak is at
// least 0.1 (the clicks peak at 0.5, what a codec's concealment leaves behind stays below);
// nothing is looked at for 200 ms after an onset, so one click is one onset.
class OnsetFinder {
 public:
  void feed(std::span<const float> samples);
  const std::vector<Onset>& onsets() const { return onsets_; }

 private:
  std::vector<float> held_;  // samples from `held_from_` on, kept while they may still be read
  std::uint64_t held_from_ = 0;
  std::uint64_t next_ = 0;  // the next sample to look at
  std::vector<Onset> onsets_;
};

// The loudest sample of every second of a stream.
class PeakMeter {
 public:
  void feed(std::span<const float> samples);
  const std::vector<float>& peaks() const { return peaks_; }

 private:
  std::uint64_t seen_ = 0;
  std::vector<float> peaks_;
};

// A capture stream on one source, 48 kHz mono float in 10 ms buffers, with its deliveries, its
// onsets and its peaks.
class Recording {
 public:
  explicit Recording(const ::audio::Device& source);
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  ~Recording();

  // Runs what arrived since the last call through the onset finder and the peak meter.
  void pump();
  std::vector<Delivery> deliveries();

  OnsetFinder onsets;
  PeakMeter peaks;

 private:
  std::mutex mutex_;
  std::vector<float> arrived_;
  std::vector<Delivery> deliveries_;
  std::uint64_t total_ = 0;
  std::unique_ptr<::audio::Stream> stream_;
};

// Plays `clicks` clicks of 5 ms (a 1 kHz tone burst peaking at 0.5 with 0.5 ms ramps) at
// `click_starts`, the first after `lead` samples, then silence.
class ClickPlayer {
 public:
  ClickPlayer(const ::audio::Device& sink, std::size_t clicks, std::uint64_t lead);
  ClickPlayer(const ClickPlayer&) = delete;
  ClickPlayer& operator=(const ClickPlayer&) = delete;
  ~ClickPlayer();

  // Whether every click has gone to the server.
  bool done();

 private:
  std::mutex mutex_;
  std::uint64_t played_ = 0;
  const std::vector<std::uint64_t> starts_;
  std::size_t next_ = 0;  // the first click not over yet
  const std::uint64_t lead_;
  std::unique_ptr<::audio::Stream> stream_;
};

// One sample of a click `k` samples after its start (0 outside the click).
float click_sample(std::size_t k);

// For every mouth onset (seconds), the latency to the same click at the ear, or none when the
// ear has no onset for it. The first latency is the one most of the first twenty clicks agree
// on; from there each click is looked for from 200 ms before to 250 ms after the latency of
// the click before it, a window shorter than the clicks' period, so no ear onset can be taken
// for the wrong click while the latency moves. After three misses in a row the latency is
// voted on afresh from the first of them, should it have jumped further than the window. A latency
// may come out a little below zero: the floor's is near zero and the alignment has an error of its
// own.
std::vector<std::optional<double>> pair_clicks(const std::vector<double>& mouth,
                                               const std::vector<double>& ear);

struct Spread {
  std::size_t count = 0;
  double median = 0, p90 = 0, max = 0;
};
// Nearest-rank median and 90th percentile, and the maximum, of `values` (0 for none).
Spread spread_of(std::vector<double> values);

// How far apart two recordings of the same source put the same clicks (seconds in, ms out):
// for every onset of `b` the nearest of `a` within 20 ms. The alignment error, seen directly.
Spread alignment_ms(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace bench::call_latency
