// The engine's 20 ms audio tick, its once-a-second housekeeping and its round-trip-time
// reading.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/calls/device/call_audio_state.h"
#include "core/calls/engine/state.h"
#include "core/diag.h"

namespace corvane::calls::engine {
namespace {

constexpr std::size_t half_frame = audio::frame_samples / 2;

bool vad_frame(device::VoiceActivityDetector& vad, const float* frame) {
  device::vad_step(vad, frame, half_frame);
  return device::vad_step(vad, frame + half_frame, half_frame).speaking;
}

bool any_connected(Engine& engine) {
  for (auto& [key, peer] : engine.peers) {
    if (peer->cells->connected()) return true;
  }
  return false;
}

// Steps 1 to 6: the microphone frame, silence while muted, and the own speaking flag.
bool capture_step(Engine& engine) {
  std::fill(engine.capture_frame.begin(), engine.capture_frame.end(), 0.0f);
  const bool sending = any_connected(engine);
  if (engine.capture && (sending || engine.capture->is_live())) {
    // The microphone path keeps running between peers, so the echo canceller and the own
    // speaking flag stay current.
    const bool delivered = engine.capture->read(engine.capture_frame);
    if (!delivered && !engine.silence_reported) {
      engine.silence_reported = true;
      engine.send(EventKind::microphone_silent, PeerKey{});
    }
  }
  const bool voice = vad_frame(engine.own_vad, engine.capture_frame.data());
  engine.speaking = !engine.muted && voice;
  // A muted device keeps sending, but sends silence.
  if (engine.muted) std::fill(engine.capture_frame.begin(), engine.capture_frame.end(), 0.0f);
  return sending;
}

// Step 7: one encoded, encrypted frame, the same bytes to every connected device.
void send_step(Engine& engine) {
  Bytes frame;
  try {
    const Bytes packet = audio::encode(engine.encoder, engine.capture_frame);
    std::lock_guard lock(engine.key_ring->mutex);
    frame = keys::encrypt(engine.key_ring->ring, packet);
  } catch (const std::exception&) {
    return;  // this frame isn't sent
  }
  for (auto& [key, peer] : engine.peers) {
    if (!peer->cells->connected()) continue;
    try {
      peer->connection->write_sample(frame, tick_period);
    } catch (const std::exception&) {
    }
  }
}

// Step 8: every device's next frame, decoded or concealed, into the mix.
void mix_step(Engine& engine) {
  std::fill(engine.mix_frame.begin(), engine.mix_frame.end(), 0.0f);
  engine.speaking_peers.clear();
  for (auto& [key, peer] : engine.peers) {
    audio::Popped popped;
    {
      std::lock_guard lock(peer->cells->jitter.mutex);
      popped = audio::jitter_pop(peer->cells->jitter);
    }
    bool decoded = false;
    if (popped.kind != audio::Popped::Kind::nothing) {
      try {
        std::optional<std::span<const std::uint8_t>> data;
        if (popped.kind == audio::Popped::Kind::packet) data = popped.packet;
        audio::decode(peer->decoder, data, engine.peer_frame);
        decoded = true;
      } catch (const std::exception&) {
      }
    }
    if (decoded) {
      const float gain = device::gain_for(key);
      for (std::size_t i = 0; i < audio::frame_samples; ++i) {
        engine.mix_frame[i] += engine.peer_frame[i] * gain;
      }
    } else {
      std::fill(engine.peer_frame.begin(), engine.peer_frame.end(), 0.0f);
    }
    if (vad_frame(peer->vad, engine.peer_frame.data())) engine.speaking_peers.push_back(key);
  }
}

}  // namespace

void audio_tick(Engine& engine) {
  try {
    if (capture_step(engine)) send_step(engine);
    mix_step(engine);
    device::publish_speaking(engine.speaking, engine.speaking_peers);
    ++engine.tick_count;
    if (engine.tick_count % housekeeping_every == 0) housekeeping(engine);
    if (engine.tick_count % statistics_every == 0) read_round_trip(engine);
    for (float& x : engine.mix_frame) x = soft_clip(x);
    if (engine.playback) engine.playback->write(engine.mix_frame);
  } catch (const std::exception& e) {
    // Nothing stops the engine once it runs; the next tick starts afresh.
    diag::log(std::string("call engine: ") + e.what());
  }
}

void housekeeping(Engine& engine) {
  using std::chrono::seconds;
  const Clock::time_point now = engine.now();
  std::vector<PeerKey> gone;
  for (auto& [key, peer] : engine.peers) {
    const std::optional<Clock::time_point> since = peer->cells->disconnected_since();
    if (!since) continue;
    if (now - *since >= seconds(60)) {
      gone.push_back(key);
      continue;
    }
    if (!restarts_towards(engine.own_key, key) || now - *since < seconds(2)) continue;
    if (peer->last_restart && now - *peer->last_restart < seconds(5)) continue;
    peer->last_restart = now;
    try {
      send_offer(*peer, key, *engine.events, true);
    } catch (const std::exception& e) {
      diag::log(std::string("call: ICE restart: ") + e.what());
    }
  }
  for (const PeerKey& key : gone) {
    engine.remove_peer(key);
    engine.send(EventKind::peer_closed, key);
  }
}

std::optional<std::uint32_t> round_trip_ms(std::optional<double> seconds) {
  if (!seconds || !(*seconds > 0.0)) return std::nullopt;
  const double ms = std::round(*seconds * 1000.0);  // half away from zero
  constexpr double limit = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::min(ms, limit));
}

void read_round_trip(Engine& engine) {
  std::vector<PeerKey> connected;
  for (auto& [key, peer] : engine.peers) {
    if (peer->cells->connected()) connected.push_back(key);
  }
  if (connected.empty()) return;
  // One device per turn: with n connected, each is read every n × 200 ms.
  engine.stats_cursor = (engine.stats_cursor + 1) % connected.size();
  const PeerKey& key = connected[engine.stats_cursor];
  std::optional<double> seconds;
  try {
    seconds = engine.peers.at(key)->connection->round_trip_time();
  } catch (const std::exception&) {
  }
  device::set_peer_value(key, round_trip_ms(seconds));
}

}  // namespace corvane::calls::engine
