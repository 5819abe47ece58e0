/*
 * Turns audio callbacks into click latencies. A Recording's callback stores samples and time
 * stamps under a mutex, pump passes the samples to the onset finder and peak meter, and a Timeline
 * built from the deliveries turns onset sample numbers into seconds. Lists of such seconds then go
 * to pair_clicks and alignment_ms, which search by bisection and so need them ascending.
 * ClickPlayer supplies the sound, shaped by click_sample and placed by click_starts. All times
 * count from the one zero that epoch fixes.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace bench::call_latency {

namespace {

constexpr std::uint64_t window_samples = 48'000;  // the timeline's minima are per second
constexpr std::uint64_t window_reach = 1;         // a second each side
// Infinity loses to any real estimate in std::min, so it can mark a second without callbacks.
constexpr double unset = std::numeric_limits<double>::infinity();

::audio::StreamConfig mono_config() {
  return {1, static_cast<std::uint32_t>(rate), ::audio::SampleFormat::f32, 480};
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Ranks count from 1: a share of 0.5 of five values gives ceil(2.5) = 3, the element at index 2.
  // The clamp keeps rank 0 from wrapping below the array.
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace

namespace {

std::chrono::steady_clock::time_point epoch() {
  // The first call fixes the zero for the whole process; a steady clock reading from before it
  // comes out negative.
  static const auto first = std::chrono::steady_clock::now();
  return first;
}

}  // namespace

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch()).count();
}

double seconds_of_steady(std::int64_t ns) {
  const std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(ns)};
  return std::chrono::duration<double>(at - epoch()).count();
}

Timeline::Timeline(const std::vector<Delivery>& deliveries) {
  if (deliveries.size() >= 2) {
    double mean_n = 0, mean_t = 0;
    for (const Delivery& d : deliveries) {
      mean_n += static_cast<double>(d.total);
      mean_t += d.at;
    }
    mean_n /= static_cast<double>(deliveries.size());
    mean_t /= static_cast<double>(deliveries.size());
    double sxx = 0, sxy = 0;
    for (const Delivery& d : deliveries) {
      const double dn = static_cast<double>(d.total) - mean_n;
      sxx += dn * dn;
      sxy += dn * (d.at - mean_t);
    }
    // The least-squares slope of time over samples. Without spread in the totals, or with a slope
    // that isn't positive, the nominal rate stays, which keeps the division in fitted_rate valid.
    if (sxx > 0 && sxy > 0) seconds_per_sample_ = sxy / sxx;
  }
  for (const Delivery& d : deliveries) {
    // The stream's start as this callback implies it: at 48 kHz, 48,480 samples delivered at
    // 11.012 s give 11.012 - 1.01 = 10.002 s, filed under second 1. A late callback only raises
    // the value, hence the minimum.
    const double offset = d.at - static_cast<double>(d.total) * seconds_per_sample_;
    const std::size_t w = d.total / window_samples;
    if (window_min_.size() <= w) window_min_.resize(w + 1, unset);
    window_min_[w] = std::min(window_min_[w], offset);
  }
}

double Timeline::envelope(std::uint64_t n) const {
  if (window_min_.empty()) return 0;
  // Samples past the last callback use the last second's estimate.
  const std::size_t w = std::min<std::size_t>(n / window_samples, window_min_.size() - 1);
  double best = unset;
  // Widens until it meets a second with callbacks, which only a stream that stalled lacks.
  for (std::size_t reach = window_reach; best == unset && reach <= window_min_.size(); ++reach) {
    // The indices are unsigned, so the lower end is held at 0 instead of wrapping.
    const std::size_t lo = w > reach ? w - reach : 0;
    const std::size_t hi = std::min(window_min_.size() - 1, w + reach);
    for (std::size_t i = lo; i <= hi; ++i) best = std::min(best, window_min_[i]);
  }
  return best == unset ? 0 : best;
}

double Timeline::time_of(std::uint64_t n) const {
  return envelope(n) + static_cast<double>(n) * seconds_per_sample_;
}

double Timeline::wander_ms() const {
  std::vector<double> starts;
  for (std::size_t w = 0; w < window_min_.size(); ++w)
    starts.push_back(envelope(w * window_samples));
  return (percentile(starts, 0.95) - percentile(starts, 0.05)) * 1000.0;
}

void OnsetFinder::feed(std::span<const float> samples) {
  constexpr float gate = 0.05f;
  constexpr float min_peak = 0.1f;
  constexpr std::uint64_t look = 480;    // 10 ms
  constexpr std::uint64_t quiet = 9600;  // 200 ms
  held_.insert(held_.end(), samples.begin(), samples.end());
  const std::uint64_t end = held_from_ + held_.size();
  // A sample is judged only once the 10 ms after it are in hand; the rest waits for the next feed,
  // so the onsets don't depend on how the stream was cut into pieces.
  while (next_ + look <= end) {
    const std::size_t i = next_ - held_from_;
    if (std::fabs(held_[i]) < gate) {
      ++next_;
      continue;
    }
    float peak = 0;
    for (std::size_t k = i; k < i + look; ++k) peak = std::max(peak, std::fabs(held_[k]));
    if (peak < min_peak) {
      ++next_;
      continue;
    }
    // Needs no bound: the peak itself lies within the window and ends the search. For a peak of
    // 0.5 the onset is the first sample from the gate on that reaches 0.15.
    std::size_t j = i;
    while (std::fabs(held_[j]) < 0.3f * peak) ++j;
    onsets_.push_back({held_from_ + j, peak});
    next_ = held_from_ + j + quiet;
  }
  // Samples before the next one to look at are never read again.
  const std::uint64_t done = std::min<std::uint64_t>(next_ - held_from_, held_.size());
  // The quiet time can put next_ beyond what has arrived. Then everything held is dropped and
  // held_from_ stays behind next_ until later feeds catch up.
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(done));
  held_from_ += done;
}

void PeakMeter::feed(std::span<const float> samples) {
  for (float s : samples) {
    const std::size_t w = seen_ / static_cast<std::uint64_t>(rate);
    if (peaks_.size() <= w) peaks_.resize(w + 1, 0.0f);
    peaks_[w] = std::max(peaks_[w], std::fabs(s));
    ++seen_;
  }
}

Recording::Recording(const ::audio::Device& source) {
  stream_ = source.open_input(
      mono_config(),
      [this](const ::audio::InputBuffer& b) {
        // Read before taking the lock, so that waiting for pump doesn't make the stamp later.
        const double at = now_seconds();
        const auto samples = b.samples<float>();
        std::lock_guard lock(mutex_);
        arrived_.insert(arrived_.end(), samples.begin(), samples.end());
        total_ += samples.size();
        deliveries_.push_back({at, total_});
      },
      [](const std::string&) {});
  stream_->play();
}

// The callback uses this object's mutex and vectors, so the stream goes first.
Recording::~Recording() { stream_.reset(); }

void Recording::pump() {
  std::vector<float> fresh;
  {
    std::lock_guard lock(mutex_);
    // The swap keeps the lock short; the analysis runs outside it. The finder and the meter have
    // no lock of their own, so reading them belongs on the thread that pumps.
    fresh.swap(arrived_);
  }
  onsets.feed(fresh);
  peaks.feed(fresh);
}

std::vector<Delivery> Recording::deliveries() {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

float click_sample(std::size_t k) {
  constexpr std::size_t ramp = 24;  // 0.5 ms
  if (k >= click_samples) return 0.0f;
  double envelope = 1.0;
  // Raised cosine: 0 at k = 0, 0.5 at k = 12 and full level from k = 24. The end mirrors it from k
  // = 217, where 23 samples are left.
  if (k < ramp) envelope = 0.5 * (1 - std::cos(std::numbers::pi * static_cast<double>(k) / ramp));
  const std::size_t left = click_samples - k;
  if (left < ramp)
    envelope = 0.5 * (1 - std::cos(std::numbers::pi * static_cast<double>(left) / ramp));
  return static_cast<float>(
      0.5 * envelope * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(k) / rate));
}

std::vector<std::uint64_t> click_starts(std::size_t clicks) {
  std::mt19937 spacing(500);
  std::uniform_int_distribution<int> offset(-4800, 4800);  // ±100 ms
  std::vector<std::uint64_t> starts;
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < clicks; ++i) {
    starts.push_back(at);
    // Gaps run from 19,200 to 28,800 samples, so the starts ascend and clicks of 240 samples can't
    // overlap; the player's forward-only search relies on both.
    at += static_cast<std::uint64_t>(static_cast<int>(click_period) + offset(spacing));
  }
  return starts;
}

ClickPlayer::ClickPlayer(const ::audio::Device& sink, std::size_t clicks, std::uint64_t lead)
    : starts_(click_starts(clicks)), lead_(lead) {
  stream_ = sink.open_output(
      mono_config(),
      [this](const ::audio::OutputBuffer& b) {
        const auto out = b.samples<float>();
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < out.size(); ++i) {
          const std::uint64_t p = played_ + i;
          if (p < lead_) continue;
          // Position counted from the first click's start: with a lead of 144,000, stream sample
          // 144,000 is k = 0.
          const std::uint64_t k = p - lead_;
          while (next_ < starts_.size() && starts_[next_] + click_samples <= k) ++next_;
          if (next_ < starts_.size() && k >= starts_[next_]) {
            out[i] = click_sample(static_cast<std::size_t>(k - starts_[next_]));
          }
        }
        played_ += out.size();
      },
      [](const std::string&) {});
  stream_->play();
}

ClickPlayer::~ClickPlayer() { stream_.reset(); }

bool ClickPlayer::done() {
  std::lock_guard lock(mutex_);
  // The empty test comes first because back() needs an element.
  return starts_.empty() || played_ >= lead_ + starts_.back() + click_samples;
}

std::vector<std::optional<double>> pair_clicks(const std::vector<double>& mouth,
                                               const std::vector<double>& ear) {
  std::vector<std::optional<double>> out(mouth.size());
  // The ear onset nearest to `t` within [lo, hi), if any.
  auto nearest = [&](double lo, double hi, double t) -> std::optional<double> {
    std::optional<double> best;
    for (auto it = std::lower_bound(ear.begin(), ear.end(), lo); it != ear.end() && *it < hi;
         ++it) {
      if (!best || std::fabs(*it - t) < std::fabs(*best - t)) best = *it;
    }
    return best;
  };
  // The latency that most of the twenty clicks from `from` on agree on (within 30 ms), if at
  // least three do.
  auto vote = [&](std::size_t from) -> std::optional<double> {
    const std::size_t to = std::min(mouth.size(), from + 20);
    std::optional<double> chosen;
    // Starting at two makes three votes the least that can win.
    std::size_t best_votes = 2;
    for (std::size_t i = from; i < to; ++i) {
      for (auto it = std::lower_bound(ear.begin(), ear.end(), mouth[i] - 0.05);
           it != ear.end() && *it < mouth[i] + 1.5; ++it) {
        const double latency = *it - mouth[i];
        std::size_t votes = 0;
        for (std::size_t k = from; k < to; ++k) {
          const double t = mouth[k] + latency;
          if (nearest(t - 0.03, t + 0.03, t)) ++votes;
        }
        // On equal votes the shorter latency wins. Testing chosen first keeps a candidate with
        // just two votes out and avoids reading an empty optional.
        if (votes > best_votes || (votes == best_votes && chosen && latency < *chosen)) {
          best_votes = votes;
          chosen = latency;
        }
      }
    }
    return chosen;
  };

  std::optional<double> expected = vote(0);
  if (!expected) return out;
  std::size_t misses = 0;
  std::size_t revoted_at = 0;
  for (std::size_t i = 0; i < mouth.size(); ++i) {
    const double lo = mouth[i] + *expected - 0.2;
    const double hi = mouth[i] + *expected + 0.25;
    if (auto e = nearest(lo, hi, mouth[i] + *expected)) {
      out[i] = *e - mouth[i];
      // Following each match lets the window track a slow drift.
      expected = out[i];
      misses = 0;
      continue;
    }
    // Three clicks missed in a row: the latency may have jumped out of the window (a long
    // stall); find it afresh from the first of them and look at them again.
    if (++misses < 3 || i <= revoted_at) continue;
    // Clicks up to here are not voted on again, which keeps the step back below from looping
    // forever.
    revoted_at = i;
    misses = 0;
    if (auto again = vote(i - 2); again && std::fabs(*again - *expected) > 0.05) {
      expected = again;
      // The loop's increment lands on the first miss: after misses at 7, 8 and 9, i becomes 6,
      // then 7. From i = 2 the unsigned value wraps and the increment brings it to 0.
      i -= 3;
    }
  }
  return out;
}

Spread alignment_ms(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> apart;
  for (double t : b) {
    auto it = std::lower_bound(a.begin(), a.end(), t - 0.02);
    std::optional<double> best;
    for (; it != a.end() && *it < t + 0.02; ++it) {
      if (!best || std::fabs(*it - t) < std::fabs(*best - t)) best = *it;
    }
    // Onsets without a partner are left out, so the count shows how many matched.
    if (best) apart.push_back(std::fabs(*best - t) * 1000.0);
  }
  return spread_of(apart);
}

Spread spread_of(std::vector<double> values) {
  Spread s;
  s.count = values.size();
  // Returns zeros, and keeps max_element's end iterator from being dereferenced below.
  if (values.empty()) return s;
  s.median = percentile(values, 0.5);
  s.p90 = percentile(values, 0.9);
  s.max = *std::max_element(values.begin(), values.end());
  return s;
}

}  // namespace bench::call_latency
