// Call engines on loopback for the engine tests: each `Side` is one device with an engine of its
// own and audio ends whose FIFOs a thread of the test fills with a tone and drains into a
// recording (no sound server), and a `Link` carries descriptions and candidates between two
// sides the way call signalling would, each step of the way open to a test that wants to hold,
// change or drop what travels.
//
// Waiting: everything waits for a condition with a deadline that only a hung test reaches.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/calls/device/audio_thread.h"
#include "core/calls/device/fifo.h"
#include "core/calls/engine/engine.h"
#include "core/calls/engine/json_forms.h"
#include "core/calls/keys.h"

namespace corvane::calls::engine::test {

using namespace std::chrono_literals;

// Long enough for a loaded machine; reached only by a test that hangs.
inline constexpr auto deadline = 60s;

// Polls `done`, running `step` between looks, until it holds or the deadline passes.
inline bool wait_until(const std::function<bool()>& done, const std::function<void()>& step = {}) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (step) step();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A device key that starts with `first`; the order of keys is the order of their first bytes.
inline PeerKey key_of(std::uint8_t first) {
  PeerKey key;
  key.fill(0x42);
  key[0] = first;
  return key;
}

// The call's base key of epoch 1, the same on every side as the chat's group gives it.
inline crypto::Secret call_key() {
  std::vector<std::uint8_t> bytes(keys::base_key_size);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xc0 + i);
  return crypto::Secret(bytes);
}

// Whether the window is a tone of `hz`: nearly all its energy at that frequency (Goertzel) and
// loud enough to be the 0.5 sine that was sent, give or take what Opus makes of it.
inline bool is_tone(const std::vector<float>& window, double hz) {
  if (window.empty()) return false;
  const double w = 2 * std::numbers::pi * hz / audio::sample_rate;
  double s1 = 0, s2 = 0, energy = 0;
  for (float x : window) {
    const double s = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += double(x) * x;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  const double n = static_cast<double>(window.size());
  const double rms = std::sqrt(energy / n);
  return rms > 0.15 && power * 2 / n / energy > 0.7;
}

inline bool is_silence(const std::vector<float>& window) {
  if (window.empty()) return false;
  return std::all_of(window.begin(), window.end(), [](float x) { return std::fabs(x) < 0.003f; });
}

// A clock a test moves by hand, from the steady clock's reading when it was made.
class ManualClock {
 public:
  ManualClock() : ns_(std::chrono::steady_clock::now().time_since_epoch().count()) {}
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ns_.load()));
  }
  void advance(std::chrono::steady_clock::duration by) { ns_ += by.count(); }
  std::function<std::chrono::steady_clock::time_point()> function() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> ns_;
};

// One device of the call: its engine and its microphone and speakers.
class Side {
 public:
  // `sender` is this device's SFrame sender ID. An empty `clock` is the steady clock; a test's
  // must outlive the side (whose end waits for the engine's).
  Side(PeerKey key, std::uint32_t sender,
       std::function<std::chrono::steady_clock::time_point()> clock = {},
       std::vector<IceServer> ice_servers = {})
      : key(key), sender(sender), audio_(std::make_shared<device::AudioShared>()) {
    audio_->capture_fifo = std::make_shared<device::SampleFifo>(device::capture_fifo_target);
    audio_->playback_fifo = std::make_shared<device::SampleFifo>(device::playback_fifo_target);
    // No echo canceller: what the test hears is what the other side sent.
    EngineConfig config;
    config.key_ring = keys::new_ring(sender, 1, call_key());
    config.capture = std::make_unique<device::CaptureSource>(audio_, alive_);
    config.playback = std::make_unique<device::PlaybackSink>(audio_, alive_);
    config.own_key = key;
    config.local_addresses = {"127.0.0.1"};
    config.clock = std::move(clock);
    config.ice_servers = std::move(ice_servers);
    engine_.emplace(start(std::move(config)));
    sound_ = std::thread([this] { run_sound(); });
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  ~Side() {
    stop_engine();
    wait_for_engine_end();
    sound_stop_ = true;
    sound_.join();
  }

  const PeerKey key;
  const std::uint32_t sender;

  void send(EngineCommand command) {
    if (engine_) engine_->send(std::move(command));
  }
  // Drops the handle: the engine shuts down.
  void stop_engine() { engine_.reset(); }
  // True once the engine has let go of its audio ends, its last act.
  bool engine_ended() const { return alive_.use_count() == 1; }
  void wait_for_engine_end() const {
    EXPECT_TRUE(wait_until([&] { return engine_ended(); }));
  }
  // Whether the engine told the audio thread to stop.
  bool audio_stopped() const { return !audio_->running; }

  // Takes the engine's new events into the record and gives them.
  std::vector<EngineEvent> collect() {
    std::vector<EngineEvent> fresh = engine_ ? engine_->take_events() : std::vector<EngineEvent>{};
    events.insert(events.end(), fresh.begin(), fresh.end());
    return fresh;
  }
  std::size_t count(EventKind kind, const PeerKey& about) const {
    return std::count_if(events.begin(), events.end(),
                         [&](const EngineEvent& e) { return e.kind == kind && e.key == about; });
  }
  std::vector<EngineEvent> of(EventKind kind, const PeerKey& about) const {
    std::vector<EngineEvent> out;
    for (const EngineEvent& e : events)
      if (e.kind == kind && e.key == about) out.push_back(e);
    return out;
  }

  // What the microphone hears from now on: a 0.5 sine of `hz`, or silence for 0.
  void play(double hz) { tone_hz_ = hz; }
  // The last 100 ms the speakers played.
  std::vector<float> heard() {
    std::lock_guard lock(heard_mutex_);
    return std::vector<float>(heard_.begin(), heard_.end());
  }
  bool hears(double hz) { return is_tone(heard(), hz); }
  bool hears_silence() { return is_silence(heard()); }

  std::vector<EngineEvent> events;  // every event so far, in order

 private:
  // The microphone's callbacks and the speakers' drain: the capture FIFO is kept a little
  // above what the engine takes, the playback FIFO is emptied into the recording.
  void run_sound() {
    double phase = 0;
    std::vector<float> chunk(audio::frame_samples);
    while (!sound_stop_) {
      // Stands in for the audio thread, which closes the devices once told to stop.
      if (!audio_->running) audio_->closed = true;
      while (audio_->capture_fifo->size() < 2 * device::capture_fifo_target) {
        const double step = 2 * std::numbers::pi * tone_hz_.load() / audio::sample_rate;
        for (float& s : chunk) {
          s = static_cast<float>(0.5 * std::sin(phase));
          phase = std::fmod(phase + step, 2 * std::numbers::pi);
        }
        audio_->capture_fifo->push_captured(chunk);
      }
      const std::vector<float> played = audio_->playback_fifo->take_all();
      {
        std::lock_guard lock(heard_mutex_);
        heard_.insert(heard_.end(), played.begin(), played.end());
        while (heard_.size() > window) heard_.pop_front();
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  static constexpr std::size_t window = audio::sample_rate / 10;  // 100 ms

  std::shared_ptr<device::AudioShared> audio_;
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
  std::optional<EngineHandle> engine_;
  std::atomic<double> tone_hz_{0};
  std::mutex heard_mutex_;
  std::deque<float> heard_;
  std::atomic<bool> sound_stop_{false};
  std::thread sound_;
};

// Call signalling between two sides: each side's local descriptions and candidates become the
// other's remote ones, unless `carry` (given the sender, the receiver and the event) decides
// otherwise.
class Link {
 public:
  using Carry = std::function<void(Side& from, Side& to, const EngineEvent& event)>;

  Link(Side& a, Side& b, Carry carry = pass) : a_(a), b_(b), carry_(std::move(carry)) {}

  static void pass(Side& from, Side& to, const EngineEvent& e) {
    if (e.kind == EventKind::local_description) to.send(RemoteDescription{from.key, e.json});
    if (e.kind == EventKind::local_candidate) to.send(RemoteCandidate{from.key, e.json});
  }

  void step() {
    for (const EngineEvent& e : a_.collect())
      if (e.key == b_.key) carry_(a_, b_, e);
    for (const EngineEvent& e : b_.collect())
      if (e.key == a_.key) carry_(b_, a_, e);
  }
  std::function<void()> stepper() {
    return [this] { step(); };
  }

  // A calls B: A offers, B waits for the offer and answers.
  void call() {
    a_.send(AddPeer{b_.key, true, b_.sender});
    b_.send(AddPeer{a_.key, false, a_.sender});
  }
  bool connected() {
    return wait_until(
        [&] {
          return a_.count(EventKind::peer_connected, b_.key) > 0 &&
                 b_.count(EventKind::peer_connected, a_.key) > 0;
        },
        stepper());
  }
  bool wait(const std::function<bool()>& done) { return wait_until(done, stepper()); }

 private:
  Side& a_;
  Side& b_;
  Carry carry_;
};

}  // namespace corvane::calls::engine::test
