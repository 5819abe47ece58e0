// The call engine: the media half of one call.
//
// One engine per call, on a thread of its own ("corvane-call"). It owns a peer connection per
// remote device (peer.h), the call's Opus encoder, the SFrame key ring and both ends of the
// call's audio path, and runs the 20 ms audio tick: capture, voice activity, muting, Opus,
// SFrame and sending to every connected device; then taking each device's packets from its
// jitter queue, decoding, mixing, soft-clipping and playing. Once a second it restarts ICE
// towards devices that went away (where this side is the one that restarts) and drops those
// away for 60 s.
//
// Call signalling meets the engine only through the handle: commands one way, events the
// other, neither ever waiting. Dropping the handle closes the command channel; the engine then
// closes every connection, clears the call's speaking state and stops the audio thread. Nobody
// waits for the thread.
//
// Time: the tick runs on absolute deadlines 20 ms apart, so a late round doesn't shift the
// next; a round that is more than a tick late is skipped rather than run twice in a burst.
//
// Threads: `start`, `send_command` and `take_events` may be called from any thread (signalling
// calls them under the account's core mutex). The engine thread touches its own state alone;
// the peer connections' handlers run on the transport's thread and share only small cells,
// each with its own lock (peer.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/calls/device/audio_thread.h"
#include "core/calls/engine/messages.h"
#include "core/calls/keys.h"
#include "rtc/peer_connection.h"

namespace corvane::calls::engine {

using IceServer = ::rtc::IceServer;

struct EngineConfig {
  std::vector<IceServer> ice_servers;
  keys::CallKeyRing key_ring;
  std::unique_ptr<device::CaptureSource> capture;
  std::unique_ptr<device::PlaybackSink> playback;
  PeerKey own_key{};
  // Relayed (TURN) candidates only.
  bool relay_only = false;
  // IPv4 literals to gather host candidates on; empty: every IPv4 interface but loopback.
  std::vector<std::string> local_addresses;
  // Test only: the clock of every time the engine measures (when a device went away, when ICE
  // was last restarted, key expiry), so that a test can move it on by a minute at once. Empty,
  // as in real use, means the steady clock. The 20 ms tick always runs on the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Test and bench only: given to every peer connection as its
  // `rtc::Configuration::outgoing_rtp_filter`, so that a caller can drop (or hold back) the
  // call's outgoing packets, the call latency bench's injected loss. Empty in real use.
  std::function<std::vector<Bytes>(Bytes rtp)> outgoing_rtp_filter;
};

// The command side of an engine: the channel, and whether its sender is gone.
struct CommandQueue {
  Channel<EngineCommand> channel;
  std::mutex mutex;
  std::condition_variable wake;
  bool pending = false;  // the channel may hold a command the engine hasn't taken
  bool closed = false;   // the handle is gone
  bool ended = false;    // the engine has ended: later commands are dropped

  // Dropped without a word once the queue is closed or the engine has ended.
  void send(EngineCommand command);
  // The handle's side: no more commands; the engine shuts down once it has taken the rest.
  void close();
  // The engine's side: the oldest command, or none when the channel is empty.
  std::optional<EngineCommand> take();
  // The engine's side: it has ended and takes nothing any more; what is queued is released.
  void end();
};

class EngineHandle {
 public:
  // A handle over two channels. `start` makes the real one; a test of signalling may make
  // one with no engine behind it and read what signalling sends.
  EngineHandle(std::shared_ptr<CommandQueue> commands, std::shared_ptr<Channel<EngineEvent>> events)
      : commands_(std::move(commands)), events_(std::move(events)) {}
  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&& other) noexcept;
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  // Closes the command channel: the engine shuts down.
  ~EngineHandle();

  // Queues one command; dropped without a word once the engine has ended.
  void send(EngineCommand command);
  // Every event waiting, in order, without waiting for more.
  std::vector<EngineEvent> take_events();

 private:
  std::shared_ptr<CommandQueue> commands_;
  std::shared_ptr<Channel<EngineEvent>> events_;
};

// Resets the process-wide call audio state and starts the engine's thread. Fails only when
// the thread can't be started ("the call engine couldn't start: {}").
EngineHandle start(EngineConfig config);

// For the end of the process: waits until every engine whose handle is gone has closed its
// connections and its audio and ended, at most `limit`. Answers how many still run. An engine
// at work while the process exits would use the libraries the exit is tearing down.
std::size_t wait_for_engines(std::chrono::milliseconds limit);

inline void send_command(EngineHandle& handle, EngineCommand command) {
  handle.send(std::move(command));
}

// Whether CORVANE_DEBUG_CALLS is set (any value, an empty one too); read once per process.
bool debug_enabled();
// "[call engine {ms mod 100000}] {text}" on standard error, when debugging is on.
void debug_line(const std::string& text);
// The first three bytes of a device key in lower-case hex, as the debug lines name devices.
std::string short_key(const PeerKey& key);

// The mix's soft clip: |x| ≤ 0.8 stays; above it the excess is bent towards ±1 with tanh,
// continuous at 0.8 and never beyond 1.0 in magnitude.
float soft_clip(float x);

}  // namespace corvane::calls::engine
