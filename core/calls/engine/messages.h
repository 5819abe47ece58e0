// What a call's signalling and its engine say to each other: commands one way, events the
// other, each over an unbounded channel that keeps their order and never makes the sender
// wait (the engine's 20 ms tick must never block on signalling, nor signalling on the tick).
//
// Commands are sent by call signalling on the account's thread and taken by the engine thread;
// events are sent from the engine thread and drained by the call tick without waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/calls/device/call_audio_state.h"
#include "crypto/secret.h"

namespace corvane::calls::engine {

using device::PeerKey;

// Create a connection to the device; `offer` true makes the first offer.
struct AddPeer {
  PeerKey key{};
  bool offer = false;
  std::uint32_t sender = 0;  // the device's SFrame sender ID (its leaf index)
};
// The device's session description, as JSON text.
struct RemoteDescription {
  PeerKey key{};
  std::string description;
};
// One of the device's ICE candidates, as JSON text.
struct RemoteCandidate {
  PeerKey key{};
  std::string candidate;
};
struct RemovePeer {
  PeerKey key{};
};
// The live stream is open again: restart ICE now where this side restarts.
struct SignallingRestored {};
// The base key of a new epoch, for this device's own sender ID.
struct KeyUpdate {
  std::uint32_t sender = 0;
  std::uint64_t epoch = 0;
  crypto::Secret key;  // 16 bytes
};
// The SFrame sender ID the device's frames must carry from now on.
struct SetSenderId {
  PeerKey key{};
  std::uint32_t sender = 0;
};
// Silence instead of the microphone while true.
struct Mute {
  bool muted = false;
};

using EngineCommand = std::variant<AddPeer, RemoteDescription, RemoteCandidate, RemovePeer,
                                   SignallingRestored, KeyUpdate, SetSenderId, Mute>;

enum class EventKind {
  local_description,  // json: {"type","sdp"}
  local_candidate,    // json: one candidate
  peer_connected,
  peer_disconnected,
  peer_closed,
  microphone_silent,  // the key carries nothing
};

struct EngineEvent {
  EventKind kind = EventKind::peer_closed;
  PeerKey key{};
  std::string json;  // for the two local kinds only

  bool operator==(const EngineEvent&) const = default;
};

// An unbounded queue between threads: `send` never waits, `try_receive` and `drain` take what
// is there without waiting. A receiver that must sleep until something arrives gives a
// `wake` callback, which `send` runs after queueing (outside the lock).
template <class T>
class Channel {
 public:
  void send(T message) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(message));
      wake = wake_;
    }
    if (wake) wake();
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T front = std::move(queue_.front());
    queue_.pop_front();
    return front;
  }

  std::vector<T> drain() {
    std::lock_guard lock(mutex_);
    std::vector<T> all(std::make_move_iterator(queue_.begin()),
                       std::make_move_iterator(queue_.end()));
    queue_.clear();
    return all;
  }

  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }

 private:
  std::mutex mutex_;
  std::deque<T> queue_;
  std::function<void()> wake_;
};

}  // namespace corvane::calls::engine
