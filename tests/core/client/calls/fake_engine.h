// A call engine with nothing behind it, for tests of call signalling: it keeps what signalling
// sends it and lets the test make up the engine's events. No sound device, no network.
//
// Used from the test's thread only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/calls/engine/engine.h"
#include "core/client/mod.h"

namespace corvane::test {

namespace engine = calls::engine;

struct FakeEngine {
  std::shared_ptr<engine::CommandQueue> commands = std::make_shared<engine::CommandQueue>();
  std::shared_ptr<engine::Channel<engine::EngineEvent>> events =
      std::make_shared<engine::Channel<engine::EngineEvent>>();
  // What it was started with.
  std::vector<engine::IceServer> ice_servers;
  bool relay_only = false;
  calls::device::PeerKey own_key{};
  std::vector<std::string> local_addresses;
  std::uint64_t epoch = 0;
  std::uint32_t sender = 0;

  engine::EngineHandle handle() { return engine::EngineHandle(commands, events); }
  // The commands sent since the last look, oldest first.
  std::vector<engine::EngineCommand> take_commands() { return commands->channel.drain(); }
  // Whether signalling let go of its handle (which stops a real engine).
  bool dropped() const {
    std::lock_guard lock(commands->mutex);
    return commands->closed;
  }
  void emit(engine::EventKind kind, const calls::device::PeerKey& key, std::string json = {}) {
    events->send(engine::EngineEvent{kind, key, std::move(json)});
  }
};

// Both ends of a call's audio with no device behind them.
inline client::calls::AudioOpener silent_audio() {
  return []() -> std::variant<calls::device::CallAudioIo, std::string> {
    auto shared = std::make_shared<calls::device::AudioShared>();
    auto alive = std::make_shared<int>(0);
    calls::device::CallAudioIo io;
    io.capture = std::make_unique<calls::device::CaptureSource>(shared, alive);
    io.playback = std::make_unique<calls::device::PlaybackSink>(shared, alive);
    return io;
  };
}

// Every engine one client started, oldest first.
class FakeEngines {
 public:
  // Makes the client start fake engines and open silent audio.
  void install(client::Client& client) {
    auto started = started_;
    client.call_state.engine_starter = [started](engine::EngineConfig config) {
      auto fake = std::make_shared<FakeEngine>();
      fake->ice_servers = config.ice_servers;
      fake->relay_only = config.relay_only;
      fake->own_key = config.own_key;
      fake->local_addresses = config.local_addresses;
      fake->epoch = config.key_ring.epoch;
      fake->sender = config.key_ring.sender;
      started->push_back(fake);
      return fake->handle();
    };
    client.call_state.audio_opener = silent_audio();
  }

  std::size_t count() const { return started_->size(); }
  // The newest engine; the test fails when none was started.
  FakeEngine& last() {
    if (started_->empty()) throw std::logic_error("no engine was started");
    return *started_->back();
  }

 private:
  std::shared_ptr<std::vector<std::shared_ptr<FakeEngine>>> started_ =
      std::make_shared<std::vector<std::shared_ptr<FakeEngine>>>();
};

// A command in a line, devices by the names given (else their short key): "AddPeer(bob0,
// offer)", "RemoteDescription(ann, {...})", "KeyUpdate(epoch 3)", "Mute(true)".
inline std::string describe(const engine::EngineCommand& command,
                            const std::map<calls::device::PeerKey, std::string>& names) {
  const auto name = [&](const calls::device::PeerKey& key) {
    const auto it = names.find(key);
    return it == names.end() ? engine::short_key(key) : it->second;
  };
  struct Visit {
    decltype(name)& n;
    std::string operator()(const engine::AddPeer& c) const {
      return "AddPeer(" + n(c.key) + (c.offer ? ", offer)" : ", wait)");
    }
    std::string operator()(const engine::RemoteDescription& c) const {
      return "RemoteDescription(" + n(c.key) + ", " + c.description + ")";
    }
    std::string operator()(const engine::RemoteCandidate& c) const {
      return "RemoteCandidate(" + n(c.key) + ", " + c.candidate + ")";
    }
    std::string operator()(const engine::RemovePeer& c) const {
      return "RemovePeer(" + n(c.key) + ")";
    }
    std::string operator()(const engine::SignallingRestored&) const { return "SignallingRestored"; }
    std::string operator()(const engine::KeyUpdate& c) const {
      return "KeyUpdate(epoch " + std::to_string(c.epoch) + ")";
    }
    std::string operator()(const engine::SetSenderId& c) const {
      return "SetSenderId(" + n(c.key) + ")";
    }
    std::string operator()(const engine::Mute& c) const {
      return std::string("Mute(") + (c.muted ? "true" : "false") + ")";
    }
  };
  return std::visit(Visit{name}, command);
}

inline std::vector<std::string> describe(
    const std::vector<engine::EngineCommand>& commands,
    const std::map<calls::device::PeerKey, std::string>& names) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(describe(c, names));
  return out;
}

// The call updates among events, as "chat state" lines in order.
inline std::vector<std::string> call_updates(const std::vector<client::ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* call = std::get_if<client::event::Call>(&e))
      out.push_back(call->chat + " " + call->state);
  return out;
}

}  // namespace corvane::test
