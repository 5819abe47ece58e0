#include "core/calls/device/fifo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/calls/device/stream_callbacks.h"

namespace corvane::calls::device {

namespace {

constexpr std::size_t frame_samples = 960;    // one engine read, 20 ms
constexpr std::size_t block_samples = 480;    // one playback drain step, 10 ms
constexpr std::size_t buffer_margin = 1'920;  // 40 ms beyond a device buffer
constexpr std::size_t trim_slack = 9'600;     // 200 ms beyond twice the target
constexpr std::size_t excess_margin = 960;    // a level this far above target is excess
constexpr std::size_t excess_takes = 48'000;  // a second of takes
constexpr std::size_t drop_samples = 480;     // what one excess drop removes
constexpr std::size_t drop_search = 2'880;    // where near the head a drop may fall
constexpr std::size_t drop_stride = 48;       // window starts, and the seam's cross-fade
constexpr std::size_t calm_takes = 480'000;   // ten seconds of takes
constexpr std::size_t relax_step = 480;
constexpr std::uint64_t internal_rate = 48'000;

// A device buffer's size in samples, bounded so the margins can't overflow.
std::size_t with_margin(std::size_t samples) {
  return std::min(samples, fifo_max_target) + buffer_margin;
}

}  // namespace

SampleFifo::SampleFifo(std::size_t target, bool live)
    : target_(std::min(target, fifo_max_target)), start_target_(target_), live_(live) {}

void SampleFifo::raise_target(std::size_t wanted) {
  wanted = std::min(wanted, fifo_max_target);
  if (wanted <= target_) return;
  target_ = wanted;
  calm_taken_ = 0;
}

void SampleFifo::underrun() {
  primed_ = false;
  target_ = std::min(fifo_max_target, target_ + frame_samples);
  calm_taken_ = 0;
  excess_taken_ = 0;
}

void SampleFifo::trim() {
  if (samples_.size() <= 2 * target_ + trim_slack) return;
  samples_.erase(
      samples_.begin(),
      samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - target_ - buffer_margin));
}

void SampleFifo::before_take(std::size_t amount, std::size_t relax_floor) {
  if (live_ && samples_.size() > target_ + excess_margin) {
    excess_taken_ += amount;
    if (excess_taken_ >= excess_takes) {
      excess_taken_ = 0;
      drop_quiet_window(std::max(target_, amount));
    }
  } else {
    excess_taken_ = 0;
  }

  calm_taken_ += amount;
  if (calm_taken_ >= calm_takes) {
    calm_taken_ = 0;
    const std::size_t floor = std::max(start_target_, std::min(relax_floor, fifo_max_target));
    if (target_ > floor) target_ = target_ > floor + relax_step ? target_ - relax_step : floor;
  }
}

void SampleFifo::drop_quiet_window(std::size_t keep) {
  const std::size_t size = samples_.size();
  // The cross-fade reads the stride after the window, so that must be queued too.
  if (size < keep + drop_samples || size < drop_samples + drop_stride) return;
  const std::size_t span_end = std::min(size, drop_search + drop_stride);

  // Energies of 48-sample blocks; a window is ten of them.
  std::array<double, (drop_search + drop_stride) / drop_stride> blocks{};
  const std::size_t block_count = span_end / drop_stride;
  for (std::size_t b = 0; b < block_count; ++b) {
    double e = 0.0;
    for (std::size_t i = b * drop_stride; i < (b + 1) * drop_stride; ++i) {
      const double s = samples_[i];
      e += s * s;
    }
    blocks[b] = e;
  }
  constexpr std::size_t window_blocks = drop_samples / drop_stride;
  std::size_t best = 0;
  double best_energy = std::numeric_limits<double>::infinity();
  // A window needs the stride after it for the seam.
  for (std::size_t first = 0; first + window_blocks + 1 <= block_count; ++first) {
    double e = 0.0;
    for (std::size_t b = first; b < first + window_blocks; ++b) e += blocks[b];
    // A window holding a not-a-number sample never wins over a real one.
    if (e < best_energy) {
      best_energy = e;
      best = first * drop_stride;
    }
  }

  // The samples after the cut fade in over those that would have followed the head of the
  // window, so the waveform bends instead of jumping.
  for (std::size_t k = 0; k < drop_stride; ++k) {
    const float w = static_cast<float>(k + 1) / static_cast<float>(drop_stride + 1);
    float& after = samples_[best + drop_samples + k];
    after = samples_[best + k] * (1.0f - w) + after * w;
  }
  const auto at = samples_.begin() + static_cast<std::ptrdiff_t>(best);
  samples_.erase(at, at + static_cast<std::ptrdiff_t>(drop_samples));
}

void SampleFifo::push_captured(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  buffer_floor_ = with_margin(samples.size());
  raise_target(buffer_floor_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  trim();
}

void SampleFifo::push(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  trim();
}

bool SampleFifo::take_frame(std::span<float> frame) {
  std::lock_guard lock(mutex_);
  const std::size_t n = frame.size();
  if (!primed_) {
    if (samples_.size() < std::max(n, target_)) {
      std::fill(frame.begin(), frame.end(), 0.0f);
      return false;
    }
    primed_ = true;
  } else if (samples_.size() < n) {
    underrun();
    std::fill(frame.begin(), frame.end(), 0.0f);
    return false;
  }
  before_take(n, buffer_floor_);
  const auto end = samples_.begin() + static_cast<std::ptrdiff_t>(n);
  std::copy(samples_.begin(), end, frame.begin());
  samples_.erase(samples_.begin(), end);
  return true;
}

void SampleFifo::fill_pending(std::size_t frames, std::uint32_t device_rate, Resampler& resampler,
                              std::deque<float>& pending) {
  // A resampler that can't emit anything would only drain the queue into nothing.
  if (device_rate == 0 || !(resampler.step > 0.0) || !std::isfinite(resampler.step)) return;
  std::lock_guard lock(mutex_);
  const std::uint64_t wide = frames;
  const std::size_t needed = wide > std::numeric_limits<std::uint64_t>::max() / internal_rate
                                 ? fifo_max_target
                                 : static_cast<std::size_t>(std::min<std::uint64_t>(
                                       wide * internal_rate / device_rate, fifo_max_target));
  const std::size_t floor = with_margin(needed);
  raise_target(floor);

  std::array<float, block_samples> block;
  while (pending.size() < frames) {
    if (!primed_) {
      if (samples_.size() < std::max(block_samples, target_)) break;
      primed_ = true;
    }
    if (samples_.size() < block_samples) {
      underrun();
      break;
    }
    before_take(block_samples, floor);
    const auto end = samples_.begin() + static_cast<std::ptrdiff_t>(block_samples);
    std::copy(samples_.begin(), end, block.begin());
    samples_.erase(samples_.begin(), end);
    playback_resample(resampler, block, pending);
  }
}

std::vector<float> SampleFifo::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<float> all(samples_.begin(), samples_.end());
  samples_.clear();
  return all;
}

std::size_t SampleFifo::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

std::size_t SampleFifo::target() const {
  std::lock_guard lock(mutex_);
  return target_;
}

bool SampleFifo::primed() const {
  std::lock_guard lock(mutex_);
  return primed_;
}

}  // namespace corvane::calls::device
