// Echo cancellation for a call: removes from the microphone signal what the speakers just
// played.
//
// An `EchoCanceller` is one instance of webrtc-audio-processing's module, made for a capture
// stream and a render stream of 48 kHz mono, fed in blocks of 480 float samples (10 ms) with a
// nominal range of -1 to 1. The render side takes each block that goes to the speakers; the
// capture side replaces each microphone block by the module's output, which has the echo of
// the render signal taken out once the module's filter has adapted (a few seconds of speech).
//
// Only echo cancellation runs; high-pass filtering, noise suppression and gain control stay
// off, so a signal without echo passes through unchanged in level. The module estimates the
// delay between the render and the capture signal itself (its delay-agnostic mode with the
// extended filter): the program has no reliable measure of the device and FIFO latencies, which
// change as the FIFOs grow, so it reports a delay of 0 ms and lets the estimate take over.
// Echo delayed by up to about 60 ms is cancelled after about 3 s of far-end speech; longer
// delays (150 ms) wait for the estimate to move, which can take 20 s.
//
// Not thread-safe: the owner serialises both sides (the call's instance sits behind a mutex).
// The module's types stay in src/.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace audio {

inline constexpr int echo_sample_rate = 48'000;
inline constexpr int echo_channels = 1;
inline constexpr std::size_t echo_block_samples = 480;  // 10 ms

class EchoCanceller {
 public:
  // `cancel` false makes a canceller whose capture side passes blocks through the module
  // with echo cancellation switched off, to compare against.
  // Throws `audio::Error` when the module can't be made or refuses the settings.
  explicit EchoCanceller(bool cancel = true);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // The stream format the canceller was made for.
  int sample_rate() const noexcept { return echo_sample_rate; }
  int channels() const noexcept { return echo_channels; }

  // Gives the module one block of the far-end signal. False when the module refused it.
  bool process_render(std::span<const float, echo_block_samples> block);

  // Runs the module's capture processing on one block and writes its output over the block.
  // False, with the block unchanged, when the module refused to process it.
  bool process_capture(std::span<float, echo_block_samples> block);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace audio
