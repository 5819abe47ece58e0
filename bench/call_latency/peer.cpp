#include "peer.h"

#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "analysis.h"
#include "core/calls/audio.h"
#include "core/calls/device/audio_thread.h"
#include "core/calls/device/call_audio_state.h"
#include "core/calls/device/devices.h"
#include "core/calls/device/fifo.h"
#include "core/calls/device/preferred.h"
#include "core/calls/engine/engine.h"
#include "core/calls/keys.h"
#include "lines.h"

namespace bench::call_latency {

namespace calls = corvane::calls;
namespace device = corvane::calls::device;
namespace engine = corvane::calls::engine;
namespace media = corvane::calls::audio;
using corvane::Bytes;

std::string voice_sink(char name) { return std::string(1, name) + "_voice"; }
std::string speakers_sink(char name) { return std::string(1, name) + "_speakers"; }

std::string description_of(const std::string& sink) {
  // "a_voice" -> "A Voice"
  std::string text = sink;
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  text[1] = ' ';
  text[2] = static_cast<char>(text[2] - 'a' + 'A');
  return text;
}

engine::PeerKey peer_key(char name) {
  engine::PeerKey key;
  key.fill(0x42);
  key[0] = name == 'a' ? 0xa0 : 0xb0;
  return key;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* peer_handle = "peer";

std::uint32_t sender_of(char name) { return name == 'a' ? 1 : 2; }

// The chat group's base key of epoch 1, the same on both devices.
crypto::Secret call_key() {
  std::vector<std::uint8_t> bytes(calls::keys::base_key_size);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xc0 + i);
  return crypto::Secret(bytes);
}

std::string find_device(bool input, const std::string& description) {
  const std::string want = "PulseAudio: " + description;
  std::string seen;
  for (const device::DeviceEntry& e : device::list_devices(input)) {
    if (e.id == want) return e.id;
    seen += (seen.empty() ? "" : ", ") + e.id;
  }
  throw std::runtime_error("no device \"" + want + "\" (there are: " + seen + ")");
}

// The mean time of one `calls::audio::encode` on what this call carries: a click frame, then
// 24 frames of silence.
double encode_us() {
  media::Encoder encoder = media::encoder_new();
  std::array<float, media::frame_samples> click{};
  for (std::size_t k = 0; k < click_samples; ++k) click[k] = click_sample(k);
  const std::array<float, media::frame_samples> quiet{};
  auto frame = [&](int i) -> const std::array<float, media::frame_samples>& {
    return i % 25 == 0 ? click : quiet;
  };
  for (int i = 0; i < 50; ++i) (void)media::encode(encoder, frame(i));
  constexpr int frames = 1000;
  const auto start = Clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < frames; ++i) bytes += media::encode(encoder, frame(i)).size();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return bytes > 0 ? us / frames : 0;
}

// What the engine's outgoing packets go through: it drops the share it was made with, at
// random but the same way every run, and notes when a click leaves. A frame of silence makes
// a packet of the same small size every time (21 bytes of Opus); a click's frame makes one
// 40 bytes larger and more, so the first packet 25 bytes above the smallest seen, after
// packets that weren't, is a click's on its way to the other device.
class Wire {
 public:
  explicit Wire(double percent) : chance_(percent / 100.0) {}

  // On the transport's thread.
  std::vector<Bytes> pass(Bytes rtp) {
    std::vector<Bytes> now;
    const bool lost = std::uniform_real_distribution<double>(0, 1)(random_) < chance_;
    (lost ? dropped : sent).fetch_add(1);
    smallest_ = std::min(smallest_, rtp.size());
    const bool loud = rtp.size() >= smallest_ + 25;
    if (loud && !loud_before_ && !lost) {
      std::lock_guard lock(mutex_);
      clicks_.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count());
    }
    loud_before_ = loud;
    if (!lost) now.push_back(std::move(rtp));
    return now;
  }

  // "t1,t2,…": the steady clock's nanoseconds at which each click left since the last call,
  // or "-" for none.
  std::string take_clicks() {
    std::vector<std::int64_t> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(clicks_);
    }
    std::string text;
    for (std::int64_t t : taken) text += (text.empty() ? "" : ",") + std::to_string(t);
    return text.empty() ? "-" : text;
  }

  std::atomic<std::uint64_t> sent{0}, dropped{0};

 private:
  const double chance_;
  std::mt19937 random_{20261217};
  std::size_t smallest_ = SIZE_MAX;
  bool loud_before_ = false;
  std::mutex mutex_;
  std::vector<std::int64_t> clicks_;
};

struct Averages {
  double capture_sum = 0, playback_sum = 0;
  std::size_t capture_max = 0, playback_max = 0, looks = 0;
  double rtt_sum = 0;
  std::size_t rtt_looks = 0;
  double own_cpu = 0;  // seconds the monitor thread itself ran
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Monitor {
 public:
  Monitor(engine::EngineHandle& handle, std::shared_ptr<const device::SampleFifo> capture,
          std::shared_ptr<const device::SampleFifo> playback, LineWriter& out)
      : handle_(handle), capture_(std::move(capture)), playback_(std::move(playback)), out_(out) {
    thread_ = std::thread([this] { run(); });
  }
  ~Monitor() {
    stop_ = true;
    thread_.join();
  }

  void restart() {
    std::lock_guard lock(mutex_);
    averages_ = {};
  }

  // "cap_mean_ms=… cap_max_ms=… play_mean_ms=… play_max_ms=… rtt_ms=… rtt_looks=… looks=…
  // monitor_cpu_s=…", and the averages start afresh. The last is the monitor's own CPU time,
  // which the bench takes off the process's: it is the bench's, not the call's.
  std::string report() {
    Averages a;
    {
      std::lock_guard lock(mutex_);
      a = averages_;
      averages_ = {};
    }
    const double ms = 1000.0 / rate;
    const double looks = a.looks > 0 ? static_cast<double>(a.looks) : 1.0;
    char line[512];
    std::snprintf(line, sizeof line,
                  "cap_mean_ms=%.2f cap_max_ms=%.2f play_mean_ms=%.2f play_max_ms=%.2f "
                  "rtt_ms=%.3f rtt_looks=%zu looks=%zu monitor_cpu_s=%.4f",
                  a.capture_sum / looks * ms, static_cast<double>(a.capture_max) * ms,
                  a.playback_sum / looks * ms, static_cast<double>(a.playback_max) * ms,
                  a.rtt_looks > 0 ? a.rtt_sum / static_cast<double>(a.rtt_looks) : -1.0,
                  a.rtt_looks, a.looks, a.own_cpu);
    return line;
  }

 private:
  void run() {
    std::mt19937 jitter(7);
    auto next = Clock::now();
    auto next_rtt = next;
    double cpu = thread_cpu_seconds();
    while (!stop_) {
      for (const engine::EngineEvent& e : handle_.take_events()) relay(e);
      const std::size_t c = capture_->size();
      const std::size_t p = playback_->size();
      std::optional<std::uint32_t> rtt;
      const auto now = Clock::now();
      // The engine reads one device's round-trip time every 200 ms.
      if (now >= next_rtt) {
        next_rtt += std::chrono::milliseconds(200);
        for (const auto& [handle, value] : device::people_levels()) {
          if (handle == peer_handle) rtt = value;
        }
      }
      {
        std::lock_guard lock(mutex_);
        averages_.capture_sum += static_cast<double>(c);
        averages_.playback_sum += static_cast<double>(p);
        averages_.capture_max = std::max(averages_.capture_max, c);
        averages_.playback_max = std::max(averages_.playback_max, p);
        ++averages_.looks;
        if (rtt) {
          averages_.rtt_sum += *rtt;
          ++averages_.rtt_looks;
        }
        const double cpu_now = thread_cpu_seconds();
        averages_.own_cpu += cpu_now - cpu;
        cpu = cpu_now;
      }
      next += std::chrono::microseconds(11000 + jitter() % 1000);
      std::this_thread::sleep_until(next);
    }
  }

  void relay(const engine::EngineEvent& e) {
    switch (e.kind) {
      case engine::EventKind::local_description:
        out_.write("desc", e.json);
        break;
      case engine::EventKind::local_candidate:
        out_.write("cand", e.json);
        break;
      case engine::EventKind::peer_connected:
        out_.write("connected");
        break;
      case engine::EventKind::peer_disconnected:
        out_.write("disconnected");
        break;
      case engine::EventKind::peer_closed:
        out_.write("closed");
        break;
      case engine::EventKind::microphone_silent:
        break;
    }
  }

  engine::EngineHandle& handle_;
  std::shared_ptr<const device::SampleFifo> capture_, playback_;
  LineWriter& out_;
  std::mutex mutex_;
  Averages averages_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int call(char name, double loss_percent, LineWriter& out) {
  const char other = name == 'a' ? 'b' : 'a';
  device::choose(find_device(true, "Monitor of " + description_of(voice_sink(name))),
                 find_device(false, description_of(speakers_sink(name))));
  auto started = device::start_audio();
  if (auto* e = std::get_if<std::string>(&started)) throw std::runtime_error(*e);
  auto io = std::move(std::get<device::CallAudioIo>(started));
  auto capture_fifo = io.capture->fifo();
  auto playback_fifo = io.playback->fifo();
  const double encode = encode_us();

  engine::EngineConfig config;
  config.key_ring = calls::keys::new_ring(sender_of(name), 1, call_key());
  config.capture = std::move(io.capture);
  config.playback = std::move(io.playback);
  config.own_key = peer_key(name);
  config.local_addresses = {"127.0.0.1"};
  auto wire = std::make_shared<Wire>(loss_percent);
  config.outgoing_rtp_filter = [wire](Bytes rtp) { return wire->pass(std::move(rtp)); };
  std::optional<engine::EngineHandle> handle(engine::start(std::move(config)));
  // After `start`, which forgets whose device is whose: the engine reports the round-trip
  // time of a device only with its person's handle.
  device::set_peer_handle(peer_key(other), peer_handle);
  if (name == 'b') handle->send(engine::AddPeer{peer_key('a'), false, sender_of('a')});

  {
    Monitor monitor(*handle, capture_fifo, playback_fifo, out);
    char ready[64];
    std::snprintf(ready, sizeof ready, "encode_us=%.2f", encode);
    out.write("ready", ready);
    LineReader in(command_fd);
    while (auto line = in.next()) {
      auto [word, rest] = split_line(*line);
      if (word == "call") {
        handle->send(engine::AddPeer{peer_key(other), true, sender_of(other)});
      } else if (word == "desc") {
        handle->send(engine::RemoteDescription{peer_key(other), rest});
      } else if (word == "cand") {
        handle->send(engine::RemoteCandidate{peer_key(other), rest});
      } else if (word == "measure") {
        monitor.restart();
        wire->sent = 0;
        wire->dropped = 0;
        (void)wire->take_clicks();
      } else if (word == "report") {
        std::string stats = monitor.report();
        stats += " sent=" + std::to_string(wire->sent.exchange(0));
        stats += " dropped=" + std::to_string(wire->dropped.exchange(0));
        stats += " clicks_sent_ns=" + wire->take_clicks();
        out.write("stats", stats);
      } else if (word == "quit") {
        break;
      }
    }
  }
  // Dropping the handle ends the call; the engine closes the connection and stops the audio
  // thread on its way out, which the process waits for before it exits.
  handle.reset();
  engine::wait_for_engines(std::chrono::seconds(5));
  return 0;
}

}  // namespace

int run_peer(char name, double loss_percent) {
  LineWriter out(event_fd);
  try {
    return call(name, loss_percent, out);
  } catch (const std::exception& e) {
    out.write("error", e.what());
    return 1;
  }
}

}  // namespace bench::call_latency
