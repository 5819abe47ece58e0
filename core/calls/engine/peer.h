// One remote device of a call, as the engine holds it: its peer connection with the local audio
// track, its Opus decoder and jitter queue, and the few cells the connection's handlers and
// receive path share with the engine.
//
// Promises:
// - Every handler installed on the connection catches whatever it meets: the transport calls
//   them from its loop's C frames.
// - A received packet is accepted only when its SFrame KID names the device's expected sender;
//   anything that doesn't decrypt is dropped without a word. Nothing is decoded on the
//   receive path: the engine's tick decodes.
// - The connection state is kept for the engine: connected sets the flag and clears the
//   disconnected-since time; disconnected or failed clears the flag, removes the device's
//   round-trip time and sets the disconnected-since time once (the first time only, so the
//   restart and drop clocks run from the first loss); closed by the peer clears the flag.
//
// Threads: the engine thread owns an `EnginePeer`. The handlers run on the transport's thread
// (the engine's `rtc::Context`) at the same time as the engine loop. What they share is in
// `PeerCells`, each cell behind its own lock, held for one read or one write and never across a
// wait; the key ring has the one mutex of `SharedKeyRing`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/calls/audio.h"
#include "core/calls/device/vad.h"
#include "core/calls/engine/messages.h"
#include "core/calls/keys.h"
#include "rtc/peer_connection.h"

namespace corvane::calls::engine {

using Clock = std::chrono::steady_clock;
// The engine's clock: the steady clock, or a test's.
using Now = std::function<Clock::time_point()>;

// The call's key ring and the one mutex around every use of it: the engine encrypts and adds
// keys, every receive path decrypts.
struct SharedKeyRing {
  explicit SharedKeyRing(keys::CallKeyRing r) : ring(std::move(r)) {}
  std::mutex mutex;
  keys::CallKeyRing ring;
};

// What one device's connection handlers and receive path share with the engine.
class PeerCells {
 public:
  explicit PeerCells(std::uint32_t sender) : expected_sender_(sender) {}

  // The SFrame sender ID every frame of the device must carry.
  std::uint32_t expected_sender();
  void set_expected_sender(std::uint32_t sender);

  bool connected();
  void set_connected(bool connected);

  std::optional<Clock::time_point> disconnected_since();
  void clear_disconnected_since();
  // Sets the time when none is set and says whether it did, under one hold of the lock.
  bool mark_disconnected(Clock::time_point now);

  // The device's packets, pushed by the receive path and popped by the tick under
  // `jitter.mutex`.
  audio::JitterQueue jitter;

 private:
  std::mutex sender_mutex_;
  std::uint32_t expected_sender_;
  std::mutex connected_mutex_;
  bool connected_ = false;
  std::mutex since_mutex_;
  std::optional<Clock::time_point> disconnected_since_;
};

// The remote candidates a device may send before its description: as many as the transport
// takes from one device (`rtc::max_candidates`), each no larger than a line the transport
// reads (`rtc::max_sdp_line`, its texts together). A device that sends more gets the newest
// ones dropped, so it can't grow the engine's memory before its description arrives.
inline constexpr std::size_t max_held_candidates = ::rtc::max_candidates;
inline constexpr std::size_t max_held_candidate_size = ::rtc::max_sdp_line;

// Appends `candidate` unless `held` is full or the candidate too large; says whether it did.
bool hold_candidate(std::vector<::rtc::CandidateInit>& held, ::rtc::CandidateInit candidate);

struct EnginePeer {
  std::shared_ptr<PeerCells> cells;
  std::unique_ptr<::rtc::PeerConnection> connection;
  ::rtc::LocalTrack track;
  audio::Decoder decoder;
  // Engine only.
  std::optional<Clock::time_point> last_restart;
  bool remote_set = false;  // once a remote description has been set, for good
  std::vector<::rtc::CandidateInit> held_candidates;  // oldest first
  device::VoiceActivityDetector vad;                  // fed with the device's decoded audio
};

// Everything a new connection is made with.
struct PeerSetup {
  ::rtc::Context* context = nullptr;
  std::vector<::rtc::IceServer> ice_servers;
  bool relay_only = false;
  std::vector<std::string> local_addresses;
  std::shared_ptr<SharedKeyRing> key_ring;
  std::shared_ptr<Channel<EngineEvent>> events;
  Now now;
  // Test and bench only (EngineConfig::outgoing_rtp_filter).
  std::function<std::vector<Bytes>(Bytes rtp)> outgoing_rtp_filter;
};

inline constexpr const char* stream_id = "corvane-call";
inline constexpr const char* track_id = "corvane-audio";

// A connection to the device with its handlers installed from the start, a local track with a
// random SSRC and a decoder. Throws the transport's or the decoder's error ("opus decoder:
// {}"); nothing is left behind then.
std::unique_ptr<EnginePeer> create_peer_connection(const PeerKey& key, const PeerSetup& setup,
                                                   std::uint32_t sender);

// Makes an offer (with fresh ICE credentials when `restart`), sets it as the local description
// and sends it as LocalDescription. Throws the transport's error, or "no local description".
void send_offer(EnginePeer& peer, const PeerKey& key, Channel<EngineEvent>& events, bool restart);

bool peer_connected(EnginePeer& peer);

}  // namespace corvane::calls::engine
