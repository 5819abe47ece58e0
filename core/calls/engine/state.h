// What one call engine holds while it runs, and the steps of its loop that work on it: the
// handling of each command (commands.cpp) and the 20 ms audio tick with its once-a-second
// housekeeping and its round-trip-time reading (tick.cpp).
//
// Threads: the engine thread alone touches an `Engine`. The parts it shares with the peers'
// handlers are the key ring (behind its mutex) and each peer's cells (peer.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/calls/audio.h"
#include "core/calls/device/audio_thread.h"
#include "core/calls/device/vad.h"
#include "core/calls/engine/engine.h"
#include "core/calls/engine/peer.h"

namespace corvane::calls::engine {

// Device keys hashed with a seed drawn per engine, so the walk order over the peers is the
// engine's own and can't be steered by whoever chooses keys.
struct SeededKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const PeerKey& key) const noexcept;
};

using PeerMap = std::unordered_map<PeerKey, std::unique_ptr<EnginePeer>, SeededKeyHash>;

inline constexpr auto tick_period = std::chrono::milliseconds(20);
// How long an ending engine waits for the audio thread to close the devices it stopped.
inline constexpr auto audio_stop_patience = std::chrono::seconds(2);
inline constexpr std::uint64_t housekeeping_every = 50;  // ticks: once a second
inline constexpr std::uint64_t statistics_every = 10;    // ticks: every 200 ms

struct Engine {
  Engine(EngineConfig& config, std::shared_ptr<Channel<EngineEvent>> events,
         audio::Encoder encoder);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // The ends of the call's audio. Declared first, so released last: whoever holds the audio
  // thread's side sees the engine finished once they are gone.
  std::unique_ptr<device::CaptureSource> capture;
  std::unique_ptr<device::PlaybackSink> playback;
  // The transport's thread, on which every peer connection runs and calls its handlers. It
  // must outlive every connection made on it.
  std::unique_ptr<::rtc::Context> context;
  std::shared_ptr<Channel<EngineEvent>> events;
  PeerMap peers;

  PeerKey own_key{};
  bool relay_only = false;
  std::vector<::rtc::IceServer> ice_servers;
  std::vector<std::string> local_addresses;
  std::shared_ptr<SharedKeyRing> key_ring;
  audio::Encoder encoder;
  Now now;
  std::function<std::vector<Bytes>(Bytes rtp)> outgoing_rtp_filter;  // test and bench only

  bool muted = false;
  bool silence_reported = false;
  device::VoiceActivityDetector own_vad;
  bool speaking = false;
  std::uint64_t tick_count = 0;
  std::uint64_t stats_cursor = 0;
  std::array<float, audio::frame_samples> capture_frame{};
  std::array<float, audio::frame_samples> peer_frame{};
  std::array<float, audio::frame_samples> mix_frame{};
  std::vector<PeerKey> speaking_peers;  // reused every tick

  void send(EventKind kind, const PeerKey& key, std::string json = {});
  PeerSetup peer_setup() const;
  // Closes the device's connection, waits for the close and forgets it. Says whether it was
  // there.
  bool remove_peer(const PeerKey& key);
};

// "{short key} {text}" as a debug line, when debugging is on.
void debug_peer(const PeerKey& key, std::string_view text);

// The command's effect on the engine. Errors are logged or dropped as each command says;
// nothing escapes.
void handle_command(Engine& engine, EngineCommand& command);

// One 20 ms round: capture, send, receive, mix and play, and on every 50th round the
// housekeeping and on every 10th the round-trip-time reading.
void audio_tick(Engine& engine);

// Restarts ICE towards devices that went away where this side restarts, and drops those away
// for a minute.
void housekeeping(Engine& engine);

// One connected device's round-trip time, in turn, into the call's audio state.
void read_round_trip(Engine& engine);

// The restart rule both housekeeping and SignallingRestored use: this side restarts ICE when
// its own key is the smaller one, compared byte by byte as unsigned numbers.
inline bool restarts_towards(const PeerKey& own_key, const PeerKey& key) { return own_key < key; }

// Round-trip seconds as whole milliseconds, half away from zero, within 0..2^32-1; none for
// a time that isn't above zero.
std::optional<std::uint32_t> round_trip_ms(std::optional<double> seconds);

}  // namespace corvane::calls::engine
