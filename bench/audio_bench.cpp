// What a call's sound costs: the CPU the audio path takes with the microphone, echo
// cancellation and the speakers running, as a share of one core, and the latency each stage
// adds.
//
// `BM_CallAudio` runs the real path on a PulseAudio server of the bench's own (null sinks, so
// nothing is heard): `start_audio` opens a monitor as the microphone and a sink as the
// speakers, and an engine-like loop reads and writes one frame per 20 ms on absolute
// deadlines for 10 s, the frame being speech-like. "core_share" is this process's CPU time
// (the engine loop with its echo cancellation, the device layer's threads and their
// callbacks, the audio thread) over the wall time, where 1 is a whole core; the goal is at
// most 0.03. The latency counters are the samples each FIFO held, in ms: the capture FIFO
// before each read, the playback FIFO after each write (mean and worst); the echo canceller
// and the resamplers work in place and add no delay of their own beyond the 20 ms frame.
//
// The other benchmarks time each stage alone for one 20 ms frame: the capture callback on
// 44.1 kHz stereo i16 buffers (resampling included), the playback callback, the echo canceller
// (render and capture side), and a FIFO read.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#include "core/calls/audio.h"
#include "core/calls/device/audio_thread.h"
#include "core/calls/device/echo.h"
#include "core/calls/device/fifo.h"
#include "core/calls/device/preferred.h"
#include "core/calls/device/stream_callbacks.h"
#include "pulse_server.h"
#include "voice_frame.h"

namespace {

namespace calls = corvane::calls;
namespace device = corvane::calls::device;
namespace media = corvane::calls::audio;
using Frame = std::array<float, media::frame_samples>;

using bench::voice_frame;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void BM_CallAudio(benchmark::State& state) {
  char home[] = "/tmp/corvane-audio-bench-XXXXXX";
  if (!mkdtemp(home)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  setenv("HOME", home, 1);
  setenv("XDG_CONFIG_HOME", home, 1);
  const std::string mono = "rate=48000 channels=1 format=float32le";
  ::audio::test::PulseServer server({{"speakers", "Speakers", mono}, {"voice", "Voice", mono}},
                                    "speakers");
  setenv("PULSE_SERVER", server.server().c_str(), 1);
  device::choose("PulseAudio: Monitor of Voice", "PulseAudio: Speakers");

  std::vector<Frame> frames;
  for (int i = 0; i < 50; ++i) frames.push_back(voice_frame(i));

  for (auto _ : state) {
    auto started = device::start_audio();
    if (auto* e = std::get_if<std::string>(&started)) {
      state.SkipWithError(e->c_str());
      break;
    }
    auto io = std::move(std::get<device::CallAudioIo>(started));
    constexpr int ticks = 500;  // 10 s
    double capture_sum = 0, playback_sum = 0;
    std::size_t capture_max = 0, playback_max = 0;
    const double cpu_start = cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    auto next = wall_start;
    Frame in{};
    for (int i = 0; i < ticks; ++i) {
      const std::size_t c = io.capture->queued();
      capture_sum += c;
      capture_max = std::max(capture_max, c);
      io.capture->read(in);
      benchmark::DoNotOptimize(in);
      io.playback->write(frames[i % frames.size()]);
      const std::size_t p = io.playback->queued();
      playback_sum += p;
      playback_max = std::max(playback_max, p);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu = cpu_seconds() - cpu_start;
    io.playback->stop();
    while (!io.playback->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const double ms = 1000.0 / media::sample_rate;
    state.counters["core_share"] = cpu / wall;
    state.counters["capture_fifo_ms"] = capture_sum / ticks * ms;
    state.counters["capture_fifo_max_ms"] = capture_max * ms;
    state.counters["playback_fifo_ms"] = playback_sum / ticks * ms;
    state.counters["playback_fifo_max_ms"] = playback_max * ms;
    state.counters["frame_ms"] = 20;
  }
  device::choose(std::nullopt, std::nullopt);
  unsetenv("PULSE_SERVER");
  std::string rm = std::string("rm -rf ") + home;
  (void)std::system(rm.c_str());
}
BENCHMARK(BM_CallAudio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two 441-frame stereo i16 buffers: 20 ms of a 44.1 kHz microphone.
void BM_CaptureCallback(benchmark::State& state) {
  auto fifo = std::make_shared<device::SampleFifo>(device::capture_fifo_target);
  device::CaptureCallbackState cb{fifo, 2, {44100.0 / 48000.0, 0.0, 0.0f}};
  std::vector<std::int16_t> samples(441 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>((i * 37) % 20000 - 10000);
  const ::audio::InputBuffer buffer{::audio::SampleFormat::i16,
                                    std::as_bytes(std::span<const std::int16_t>(samples))};
  Frame out{};
  for (auto _ : state) {
    device::capture_callback(cb, buffer);
    device::capture_callback(cb, buffer);
    fifo->take_frame(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CaptureCallback);

// Two 441-frame stereo i16 buffers drained from the FIFO for 44.1 kHz speakers.
void BM_PlaybackCallback(benchmark::State& state) {
  auto fifo = std::make_shared<device::SampleFifo>(device::playback_fifo_target);
  device::PlaybackCallbackState cb{{}, fifo, 2, {48000.0 / 44100.0, 0.0, 0.0f}, 44100};
  std::vector<std::int16_t> samples(441 * 2);
  const ::audio::OutputBuffer buffer{::audio::SampleFormat::i16,
                                     std::as_writable_bytes(std::span<std::int16_t>(samples))};
  const Frame frame = voice_frame(1);
  for (int i = 0; i < 4; ++i) fifo->push(frame);
  for (auto _ : state) {
    fifo->push(frame);
    device::playback_callback(cb, buffer);
    device::playback_callback(cb, buffer);
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_PlaybackCallback);

// The echo canceller on one frame: the render side and the capture side.
void BM_EchoCancel(benchmark::State& state) {
  device::EchoCanceller canceller;
  const Frame far = voice_frame(2);
  Frame near = voice_frame(3);
  for (auto _ : state) {
    device::echo_feed_render(canceller, far);
    device::echo_cancel_capture(canceller, near);
    benchmark::DoNotOptimize(near);
  }
}
BENCHMARK(BM_EchoCancel);

}  // namespace

BENCHMARK_MAIN();
