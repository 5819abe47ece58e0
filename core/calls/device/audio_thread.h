// A call's sound: the thread "corvane-audio" that keeps the microphone and the speakers open
// for the call and follows the user's device choice, and the two ends the call engine uses on
// its 20 ms tick.
//
// The devices run at their own rates, channel counts and buffer sizes; their callbacks convert
// to and from two FIFOs of 48 kHz mono (fifo.h, stream_callbacks.h). The engine reads one
// 960-sample frame per tick from the `CaptureSource`, echo-cancelled against what it wrote to
// the `PlaybackSink` the tick before, and writes one mixed frame per tick to the sink.
//
// While a call runs, the thread looks at the device choice every 100 ms: a changed choice
// opens the new device and closes the old one only once the new one started; a device that
// won't open leaves the old one in use (one line on standard error), and is not retried
// until the choice changes again. The thread ends, closing both devices, within about 100 ms
// of `PlaybackSink::stop`, or once both ends have been dropped.
//
// Threads: the engine thread calls `read` and `write`; `stop` may come from any thread. The
// FIFOs and the canceller each have their own short-held mutex, never held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/calls/audio.h"
#include "core/calls/device/echo.h"

namespace corvane::calls::device {

class SampleFifo;

// What the audio thread, the device callbacks and the two ends share.
struct AudioShared {
  std::shared_ptr<SampleFifo> capture_fifo;
  std::shared_ptr<SampleFifo> playback_fifo;
  std::mutex echo_mutex;
  std::unique_ptr<EchoCanceller> echo;  // null only when the module couldn't be made

  // Cleared by `PlaybackSink::stop`; the thread waits on `wake` between its device checks.
  std::atomic<bool> running{true};
  std::atomic<bool> closed{false};
  std::mutex wake_mutex;
  std::condition_variable wake;
  void stop();
};

// The microphone end: one echo-cancelled frame per tick.
class CaptureSource {
 public:
  // `alive` is the token the audio thread watches: it ends when no end holds it any more.
  CaptureSource(std::shared_ptr<AudioShared> shared, std::shared_ptr<void> alive);
  ~CaptureSource();
  CaptureSource(const CaptureSource&) = delete;
  CaptureSource& operator=(const CaptureSource&) = delete;

  // Fills the frame with the oldest 960 captured samples (silence while the FIFO fills after
  // a start or an underrun), then runs it through the echo canceller. Always true.
  bool read(std::span<float, audio::frame_samples> frame);
  // Always true: the microphone path keeps running between peers.
  bool is_live() const;
  // Samples waiting in the microphone's FIFO: the latency this end adds right now.
  std::size_t queued() const;
  // The microphone's FIFO, for a monitor that watches its level from another thread while
  // the engine owns this end (the call latency bench); the FIFO locks for each look itself.
  std::shared_ptr<const SampleFifo> fifo() const;

 private:
  std::shared_ptr<AudioShared> shared_;
  std::shared_ptr<void> alive_;
};

// The speaker end: one mixed frame per tick.
class PlaybackSink {
 public:
  PlaybackSink(std::shared_ptr<AudioShared> shared, std::shared_ptr<void> alive);
  ~PlaybackSink();
  PlaybackSink(const PlaybackSink&) = delete;
  PlaybackSink& operator=(const PlaybackSink&) = delete;

  // Gives the frame to the echo canceller as the far-end signal and queues it for the
  // speakers.
  void write(std::span<const float, audio::frame_samples> frame);
  // Tells the audio thread to close both devices and end.
  void stop();
  // True once the audio thread has closed both devices.
  bool stopped() const;
  // Samples waiting in the speakers' FIFO: the latency this end adds right now.
  std::size_t queued() const;
  // The speakers' FIFO, for a monitor on another thread, as `CaptureSource::fifo`.
  std::shared_ptr<const SampleFifo> fifo() const;

 private:
  std::shared_ptr<AudioShared> shared_;
  std::shared_ptr<void> alive_;
};

struct CallAudioIo {
  std::unique_ptr<CaptureSource> capture;
  std::unique_ptr<PlaybackSink> playback;
};

// Starts the audio thread and waits until it opened both devices. The error is the thread's
// text: "No microphone could be opened. Tried: …", "No speakers could be opened. Tried: …"
// or "the audio thread stopped".
std::variant<CallAudioIo, std::string> start_audio();

// The engine-side steps, on the shared parts of one call's audio.
void capture_read(AudioShared& shared, std::span<float, audio::frame_samples> frame);
void playback_write(AudioShared& shared, std::span<const float, audio::frame_samples> frame);

// "{reason}. Tried: {lines joined by "; "}", or "… Tried: no audio devices were found".
std::string open_failure(std::string_view reason, const std::vector<std::string>& tried);

}  // namespace corvane::calls::device
