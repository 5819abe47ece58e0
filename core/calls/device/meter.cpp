/*
 * Measures speech loudness on a detached thread and hands the latest value to pollers. A poll
 * looks, under one lock, for a running meter of the same microphone; failing that, it clears the
 * old one's `running` flag, starts a thread and waits on a promise until the stream has opened or
 * failed. The thread then drains its FIFO about every 10 ms, passes whole frames through the echo
 * canceller and the speech detector, and stores the level.
 */
#include "core/calls/device/meter.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/calls/audio.h"
#include "core/calls/device/audio_thread.h"
#include "core/calls/device/devices.h"
#include "core/calls/device/echo.h"
#include "core/calls/device/fifo.h"
#include "core/calls/device/vad.h"

namespace corvane::calls::device {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t block = 480;

struct LastPoll {
  std::mutex mutex;
  Clock::time_point at = Clock::now();

  void touch() {
    std::lock_guard lock(mutex);
    at = Clock::now();
  }
  Clock::duration age() {
    std::lock_guard lock(mutex);
    return Clock::now() - at;
  }
};

// Copies share the pointed-to objects, so the detached thread's copy keeps them alive after
// `meter_level` has dropped its own, and each side sees the other's stores.
struct Meter {
  std::optional<AudioDeviceId> input;
  std::shared_ptr<std::atomic<float>> level = std::make_shared<std::atomic<float>>(0.0f);
  std::shared_ptr<LastPoll> last_poll = std::make_shared<LastPoll>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
};

struct MeterState {
  std::mutex mutex;
  std::optional<Meter> meter;
};

MeterState& the_meter() {
  static MeterState state;
  return state;
}

void meter_thread(std::optional<AudioDeviceId> input, Meter shares,
                  std::promise<std::optional<std::string>> started) {
  pthread_setname_np(pthread_self(), "corvane-meter");
  try {
    auto fifo = std::make_shared<SampleFifo>(capture_fifo_target);
    std::vector<std::string> tried;
    StreamPtr stream = open_stream(true, input, fifo, tried);
    if (!stream) {
      *shares.running = false;
      started.set_value(open_failure("No microphone could be opened", tried));
      return;
    }
    // Answered before the echo canceller is built, so the waiting poll is held up only by the
    // opening of the stream.
    started.set_value(std::nullopt);

    std::unique_ptr<EchoCanceller> echo;
    try {
      echo = std::make_unique<EchoCanceller>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "audio: no echo cancellation for the meter: %s\n", e.what());
    }
    VoiceActivityDetector detector;
    std::vector<float> buffer;
    std::size_t consumed = 0;
    while (*shares.running) {
      if (shares.last_poll->age() >= std::chrono::seconds(1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::vector<float> fresh = fifo->take_all();
      buffer.insert(buffer.end(), fresh.begin(), fresh.end());
      while (buffer.size() - consumed >= audio::frame_samples) {
        std::span<float, audio::frame_samples> frame(buffer.data() + consumed,
                                                     audio::frame_samples);
        if (echo) echo_cancel_capture(*echo, frame);
        vad_step(detector, frame.data(), block);
        vad_step(detector, frame.data() + block, block);
        float m = 0.0f;
        for (float s : frame) m += s * s;
        m /= static_cast<float>(audio::frame_samples);
        // The detector has heard both halves by now, so its state after the second one decides for
        // the whole frame.
        shares.level->store(detector.speaking ? meter_value(m) : 0.0f);
        consumed += audio::frame_samples;
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
      consumed = 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "audio: %s\n", e.what());
  }
  *shares.running = false;
}

}  // namespace

float meter_value(float mean_square) {
  float db = 10.0f * std::log10(mean_square + 1e-10f);
  // Written as a negation so that NaN lands here too; `std::clamp` would let it through. A mean
  // square of 0 gives 10 × log10(1e-10) = -100 dB and so level 0; 0.001 gives -30 dB and level
  // 0.5.
  if (!(db >= -100.0f)) db = -100.0f;
  return std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f);
}

std::variant<float, std::string> meter_level(const std::optional<AudioDeviceId>& input) {
  MeterState& state = the_meter();
  std::lock_guard lock(state.mutex);
  // A thread that timed out or failed has cleared `running`, so its stale level isn't answered and
  // a new meter starts.
  if (state.meter && state.meter->input == input && *state.meter->running) {
    state.meter->last_poll->touch();
    return state.meter->level->load();
  }
  if (state.meter) {
    *state.meter->running = false;
    state.meter.reset();
  }

  Meter meter;
  meter.input = input;
  std::promise<std::optional<std::string>> promise;
  auto report = promise.get_future();
  try {
    std::thread(meter_thread, input, meter, std::move(promise)).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  std::optional<std::string> failure;
  try {
    // Throws when an exception ended the thread before it reported: the promise is then destroyed
    // without a value.
    failure = report.get();
  } catch (const std::future_error&) {
    return std::string("the audio thread stopped");
  }
  if (failure) return *failure;
  // The poll that started it counts as the first one.
  meter.last_poll->touch();
  // Stored only after success, so a failed opening leaves no meter and the next poll tries again.
  state.meter = std::move(meter);
  return 0.0f;
}

}  // namespace corvane::calls::device
