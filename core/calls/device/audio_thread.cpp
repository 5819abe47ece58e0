/*
 * Runs a call's microphone and speakers on a detached thread that owns both streams, while the
 * call reads and writes frames through two FIFOs. `start_audio` waits for the thread to report
 * that the devices are open, then hands out a capture and a playback end, which share one
 * `AudioShared`. The thread runs until `stop` is called or both ends are gone, and in between it
 * follows changes of the preferred devices. Echo cancelling happens on the callers' side: written
 * frames are fed to the canceller, and read frames pass through it.
 */
#include "core/calls/device/audio_thread.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "core/calls/device/devices.h"
#include "core/calls/device/fifo.h"
#include "core/calls/device/preferred.h"

namespace corvane::calls::device {

namespace {

// Dropping the ends doesn't signal `wake`, so this is also about how long the thread takes to
// notice it.
constexpr auto check_interval = std::chrono::milliseconds(100);

using StartReport = std::optional<std::string>;  // absent: both devices are open

void say(const char* line) {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
}

// Opens a new device for the direction when the choice moved; on failure the old one stays.
void follow_choice(bool input, const std::shared_ptr<SampleFifo>& fifo, StreamPtr& stream,
                   std::optional<AudioDeviceId>& chosen_with) {
  std::optional<AudioDeviceId> now = preferred(input);
  // One generation covers both directions: when only the speakers changed, the microphone stops
  // here and keeps its stream.
  if (now == chosen_with) return;
  std::vector<std::string> tried;
  // Old and new stream share the fifo for a moment. After the swap `fresh` holds the old one,
  // which closes as this if statement ends.
  if (StreamPtr fresh = open_stream(input, now, fifo, tried)) {
    // The new one is already running; closing the old one after it keeps the gap short.
    std::swap(stream, fresh);
  } else {
    say(input ? "microphone: couldn't switch; keeping the one in use"
              : "speakers: couldn't switch; keeping the ones in use");
  }
  // Remembered either way, so a device that won't open isn't tried again every 100 ms.
  chosen_with = std::move(now);
}

// `ends` is weak so that the thread doesn't keep its own loop alive. An exception before the
// report destroys `started` unset, which `start_audio` gets as a future_error.
void audio_thread(std::shared_ptr<AudioShared> shared, std::weak_ptr<void> ends,
                  std::promise<StartReport> started) {
  pthread_setname_np(pthread_self(), "corvane-audio");
  try {
    // Read before the choices: a change landing in between leaves an older number here, so the
    // loop looks again. Read after them, it could pass as already followed.
    std::uint64_t generation = preferred_generation();
    std::optional<AudioDeviceId> input = preferred(true);
    std::optional<AudioDeviceId> output = preferred(false);

    std::vector<std::string> tried;
    StreamPtr microphone = open_stream(true, input, shared->capture_fifo, tried);
    StreamPtr speakers;
    if (microphone) speakers = open_stream(false, output, shared->playback_fifo, tried);
    if (!microphone || !speakers) {
      std::string text = open_failure(
          microphone ? "No speakers could be opened" : "No microphone could be opened", tried);
      // Released before the report, so the microphone isn't still held when the caller hears of
      // the failure.
      microphone.reset();
      shared->closed = true;
      started.set_value(std::move(text));
      return;
    }
    started.set_value(std::nullopt);

    while (shared->running && !ends.expired()) {
      {
        std::unique_lock lock(shared->wake_mutex);
        // The test of `running` catches a stop that came before the wait began, and keeps a
        // spurious wake-up from cutting the wait short.
        shared->wake.wait_for(lock, check_interval, [&] { return !shared->running.load(); });
      }
      if (!shared->running) break;
      const std::uint64_t now = preferred_generation();
      if (now == generation) continue;
      follow_choice(true, shared->capture_fifo, microphone, input);
      follow_choice(false, shared->playback_fifo, speakers, output);
      // The number read before following, not a fresh one, so a change made meanwhile is picked up
      // in the next round.
      generation = now;
    }
    microphone.reset();
    speakers.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "audio: %s\n", e.what());
  }
  // Both streams are gone by now, through the resets or by leaving the try block on an exception.
  shared->closed = true;
}

}  // namespace

void AudioShared::stop() {
  {
    // Without the lock, the notification could fall between the thread's test of `running` and its
    // sleep, and the stop would wait out the interval.
    std::lock_guard lock(wake_mutex);
    running = false;
  }
  wake.notify_all();
}

// The reason "No speakers could be opened" with "A" and "B" tried gives "No speakers could be
// opened. Tried: A; B".
std::string open_failure(std::string_view reason, const std::vector<std::string>& tried) {
  std::string text(reason);
  text += ". Tried: ";
  if (tried.empty()) return text + "no audio devices were found";
  for (std::size_t i = 0; i < tried.size(); ++i) {
    if (i > 0) text += "; ";
    text += tried[i];
  }
  return text;
}

// `alive` is held only for its lifetime: it keeps the audio thread running as long as this end
// exists.
CaptureSource::CaptureSource(std::shared_ptr<AudioShared> shared, std::shared_ptr<void> alive)
    : shared_(std::move(shared)), alive_(std::move(alive)) {}
CaptureSource::~CaptureSource() = default;

bool CaptureSource::read(std::span<float, audio::frame_samples> frame) {
  capture_read(*shared_, frame);
  return true;
}

bool CaptureSource::is_live() const { return true; }

std::size_t CaptureSource::queued() const { return shared_->capture_fifo->size(); }

std::shared_ptr<const SampleFifo> CaptureSource::fifo() const { return shared_->capture_fifo; }

PlaybackSink::PlaybackSink(std::shared_ptr<AudioShared> shared, std::shared_ptr<void> alive)
    : shared_(std::move(shared)), alive_(std::move(alive)) {}
PlaybackSink::~PlaybackSink() = default;

void PlaybackSink::write(std::span<const float, audio::frame_samples> frame) {
  playback_write(*shared_, frame);
}

void PlaybackSink::stop() { shared_->stop(); }

// Turns true only once the thread has let go of its devices, so it can lag behind `stop`, which
// just asks.
bool PlaybackSink::stopped() const { return shared_->closed; }

std::size_t PlaybackSink::queued() const { return shared_->playback_fifo->size(); }

std::shared_ptr<const SampleFifo> PlaybackSink::fifo() const { return shared_->playback_fifo; }

void capture_read(AudioShared& shared, std::span<float, audio::frame_samples> frame) {
  shared.capture_fifo->take_frame(frame);
  if (!shared.echo) return;
  std::lock_guard lock(shared.echo_mutex);
  // Silent frames go through too: the canceller's filter keeps its time line.
  echo_cancel_capture(*shared.echo, frame);
}

// The canceller gets the frame before the FIFO does, so it knows the sound before the speakers can
// play it into the microphone.
void playback_write(AudioShared& shared, std::span<const float, audio::frame_samples> frame) {
  if (shared.echo) {
    std::lock_guard lock(shared.echo_mutex);
    echo_feed_render(*shared.echo, frame);
  }
  shared.playback_fifo->push(frame);
}

std::variant<CallAudioIo, std::string> start_audio() {
  auto shared = std::make_shared<AudioShared>();
  shared->capture_fifo = std::make_shared<SampleFifo>(capture_fifo_target);
  shared->playback_fifo = std::make_shared<SampleFifo>(playback_fifo_target);
  // Both ends hold this token; the thread ends when neither is left.
  std::shared_ptr<void> ends = std::make_shared<int>(0);

  std::promise<StartReport> promise;
  std::future<StartReport> report = promise.get_future();
  try {
    // The thread has its own share of `shared`, so being detached it can outlive both ends. On an
    // early return here `ends` dies, which would end the loop too.
    std::thread(audio_thread, shared, std::weak_ptr<void>(ends), std::move(promise)).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  StartReport failure;
  try {
    // Blocks until the thread has opened both devices or given up.
    failure = report.get();
  } catch (const std::future_error&) {
    return std::string("the audio thread stopped");
  }
  if (failure) return *failure;

  try {
    // Set before either end exists, so reads and writes can test the pointer without `echo_mutex`
    // and lock it only to use the canceller.
    shared->echo = std::make_unique<EchoCanceller>();
  } catch (const std::exception& e) {
    // The call still works, only with the far end's echo in it.
    std::fprintf(stderr, "audio: no echo cancellation: %s\n", e.what());
  }
  CallAudioIo io;
  io.capture = std::make_unique<CaptureSource>(shared, ends);
  io.playback = std::make_unique<PlaybackSink>(shared, ends);
  return io;
}

}  // namespace corvane::calls::device
