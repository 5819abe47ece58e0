// The client's call state: the one call this account takes part in, the rings waiting for an
// answer, the calls already over, and the calls going on in group chats.
//
// None of it is stored: after a restart there is no call, no ring and no memory of finished
// calls. An account takes part in at most one call at a time; its engine (the media half)
// lives in the record and stops when the record goes.
//
// Threads: part of the `Client`, used under the account's core mutex only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/calls/device/audio_thread.h"
#include "core/calls/engine/engine.h"
#include "core/client/calls/signals.h"
#include "core/error.h"

namespace corvane::client::calls {

// A remote device in the call.
struct CallPeer {
  std::string identity;  // the identity ID of its account
  bool connected = false;
};

struct CallRecord {
  // When the first peer connection reached connected (corrected clock).
  std::optional<std::uint64_t> connected_at;
  std::optional<corvane::calls::engine::EngineHandle> engine;
  std::string chat;
  Bytes group;
  CallId call;
  std::uint64_t started = 0;
  std::map<PeerKey, CallPeer> peers;
  // Peers this device made the offer to and has no answer from yet.
  std::set<PeerKey> offered;
  // The MLS epoch of the media key last given to the engine.
  std::uint64_t key_epoch = 0;
  std::set<PeerKey> reconnecting;
  std::set<PeerKey> muted_peers;
  bool direct = false;    // a one-to-one chat
  bool outgoing = false;  // this device started the call
  bool answered = false;
  // One-to-one outgoing calls: the device of the other side that took the call.
  bool accepted = false;
  PeerKey accepted_by{};
  bool muted = false;
};

// An incoming ring offered to the user.
struct Ring {
  std::string chat;
  std::string from;  // the caller's identity ID
  CallId call;
  std::uint64_t ts = 0;  // the ring signal's own time
};

// What this device knows of the call going on in one group chat, so that it can be shown and
// joined without a ring.
struct OngoingCall {
  CallId call;
  std::map<std::string, std::set<PeerKey>> participants;  // by identity ID
  std::uint64_t since = 0;
  std::uint64_t last = 0;  // the latest signal from a participant device
};

// Opens the call's audio: the two ends, or the reason it couldn't.
using AudioOpener = std::function<std::variant<corvane::calls::device::CallAudioIo, std::string>()>;
// Starts a call's engine; `calls::engine::start` unless a test replaces it.
using EngineStarter =
    std::function<corvane::calls::engine::EngineHandle(corvane::calls::engine::EngineConfig)>;

struct CallState {
  std::optional<CallRecord> record;
  std::vector<Ring> rings;  // in arrival order
  std::set<CallId> finished;
  std::map<std::string, OngoingCall> ongoing;  // by chat key, group chats only
  AudioOpener audio_opener;
  EngineStarter engine_starter;
};

}  // namespace corvane::client::calls
