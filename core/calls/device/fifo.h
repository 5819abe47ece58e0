// The sample FIFOs of a call's audio path: 48 kHz mono float samples handed between a stream's
// device callbacks and the call engine, which each run on their own clock.
//
// A FIFO has a target, in samples: what a reader waits for before it starts taking (priming)
// and the reference for trimming. The capture FIFO starts at 60 ms, the playback FIFO at 40 ms.
//   - A reader that finds too little underruns: it gives silence, waits again, and the wait
//     grows by one frame (20 ms), up to 300 ms.
//   - A producer callback that brings a large buffer raises the target to that buffer plus
//     40 ms, so one buffer never drains the queue below what the reader needs.
//   - A queue that grows beyond twice its target plus 200 ms (a reader that stopped) is cut back
//     to the newest target + 40 ms.
//
// Those rules only ever add latency: a single scheduling stall of a few tens of milliseconds
// raises the target or leaves the queue standing high, and the call would keep that delay to its
// end. A stall should cost latency only for a moment, so the reader side gives it back, counted
// in samples taken (not in wall-clock time):
//   - Excess drop: when the level before every take has stayed more than 20 ms above the target
//     for a second of takes (48,000 samples), 10 ms are removed at the quietest point near the
//     head of the queue: the 480-sample window of least energy among those starting every 48
//     samples in the first 60 ms, the seam smoothed by a 1 ms linear cross-fade. The count then
//     starts again, so at most 10 ms per second go, each cut where it is least audible. A drop
//     never leaves fewer samples than the target nor than the read about to happen. A writer
//     that keeps more than that queued on purpose loses 10 ms of it every second, unless its FIFO
//     isn't live (the test tone's).
//   - Target relax: after 10 s of takes (480,000 samples) without an underrun and without a
//     raise by a large buffer, the target comes down by 10 ms, never below the value the FIFO
//     was made with, nor below the latest device buffer plus 40 ms (the next callback would
//     only raise it back). The count then starts again, and the excess drop then removes the
//     level that stood at the old target.
//
// Threads: the FIFO is shared between one stream's device callbacks (the device layer's
// thread) and one reader or writer (the engine thread, the meter, the test tone). Every member
// takes the FIFO's own mutex for its whole run, which is short and never waits on anything
// else; the playback drain resamples while holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace corvane::calls::device {

inline constexpr std::size_t fifo_max_target = 14'400;      // 300 ms
inline constexpr std::size_t capture_fifo_target = 2'880;   // 60 ms
inline constexpr std::size_t playback_fifo_target = 1'920;  // 40 ms

struct Resampler;  // stream_callbacks.h

class SampleFifo {
 public:
  // A FIFO made with `live` false never gives back latency by dropping samples: the test
  // tone's writer keeps 100 ms queued on purpose, and a fixed sound must play whole.
  explicit SampleFifo(std::size_t target, bool live = true);
  SampleFifo(const SampleFifo&) = delete;
  SampleFifo& operator=(const SampleFifo&) = delete;

  // A capture callback's samples: the target rises to at least their count plus 40 ms (up to
  // the max target), then they are appended and the queue trimmed.
  void push_captured(std::span<const float> samples);

  // A writer's samples (a mixed frame, the test tone): appended, the queue trimmed. The target
  // stays as it is.
  void push(std::span<const float> samples);

  // Fills `frame` (960 samples in every use) with the oldest samples and answers true, or with
  // zeros and answers false while the reader waits for the target or after an underrun.
  bool take_frame(std::span<float> frame);

  // The playback callback's drain for an output buffer of `frames` frames at `device_rate` Hz:
  // raises the target to that buffer (in 48 kHz samples) plus 40 ms, then, once primed at
  // max(480, target), resamples 480-sample blocks with `resampler` onto `pending` until it holds
  // `frames` samples or the queue runs dry (an underrun). A device rate of 0 does nothing.
  void fill_pending(std::size_t frames, std::uint32_t device_rate, Resampler& resampler,
                    std::deque<float>& pending);

  // Every queued sample, oldest first, leaving the queue empty; primed and target stay.
  std::vector<float> take_all();

  std::size_t size() const;
  std::size_t target() const;
  bool primed() const;

 private:
  void raise_target(std::size_t wanted);
  void underrun();
  void before_take(std::size_t amount, std::size_t relax_floor);
  void drop_quiet_window(std::size_t keep);
  void trim();

  mutable std::mutex mutex_;
  std::deque<float> samples_;
  std::size_t target_;
  const std::size_t start_target_;
  const bool live_;
  bool primed_ = false;
  std::size_t excess_taken_ = 0;  // samples taken while the level stood high, in a row
  std::size_t calm_taken_ = 0;    // samples taken since the last underrun or raise
  std::size_t buffer_floor_ = 0;  // the latest capture buffer plus 40 ms
};

}  // namespace corvane::calls::device
