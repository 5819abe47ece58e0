#include "core/calls/device/tone.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "core/calls/device/audio_thread.h"
#include "core/calls/device/devices.h"
#include "core/calls/device/fifo.h"
#include "core/calls/device/test_sound.h"

namespace corvane::calls::device {

namespace {

constexpr std::size_t block = 480;
constexpr std::size_t queue_ahead = 4'800;  // 100 ms queued before the sound is held back
constexpr auto stalled = std::chrono::seconds(2);

void tone_thread(std::optional<AudioDeviceId> output,
                 std::promise<std::optional<std::string>> started) {
  pthread_setname_np(pthread_self(), "corvane-tone");
  try {
    // Not live: the sound is queued 100 ms ahead and must not be cut to save latency.
    auto fifo = std::make_shared<SampleFifo>(playback_fifo_target, /*live=*/false);
    std::vector<std::string> tried;
    StreamPtr stream = open_stream(false, output, fifo, tried);
    if (!stream) {
      started.set_value(open_failure("No speakers could be opened", tried));
      return;
    }
    started.set_value(std::nullopt);

    const std::vector<float> sound = test_sound();
    for (std::size_t at = 0; at < sound.size(); at += block) {
      // Speakers that stop taking samples (unplugged, their server gone) would hold the thread
      // here for ever; two seconds without any room is the end of the sound.
      auto give_up = std::chrono::steady_clock::now() + stalled;
      std::size_t queued = fifo->size();
      while (queued > queue_ahead) {
        if (std::chrono::steady_clock::now() > give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::size_t now = fifo->size();
        if (now < queued) give_up = std::chrono::steady_clock::now() + stalled;
        queued = now;
      }
      const std::size_t n = std::min(block, sound.size() - at);
      fifo->push(std::span<const float>(sound.data() + at, n));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (fifo->size() >= block && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The last block is still in the device's own buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "audio: %s\n", e.what());
  }
}

}  // namespace

std::optional<std::string> play_test_tone(const std::optional<AudioDeviceId>& output) {
  std::promise<std::optional<std::string>> promise;
  auto report = promise.get_future();
  try {
    std::thread(tone_thread, output, std::move(promise)).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  try {
    return report.get();
  } catch (const std::future_error&) {
    return std::string("the audio thread stopped");
  }
}

}  // namespace corvane::calls::device
