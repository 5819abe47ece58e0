// What each command from call signalling does to the engine.
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "core/calls/engine/json_forms.h"
#include "core/calls/engine/state.h"
#include "core/diag.h"

namespace corvane::calls::engine {
namespace {

void log_failure(std::string_view what, const std::exception& e) {
  diag::log(std::string(what) + e.what());
}

EnginePeer* find_peer(Engine& engine, const PeerKey& key) {
  const auto it = engine.peers.find(key);
  return it == engine.peers.end() ? nullptr : it->second.get();
}

void add_peer(Engine& engine, const AddPeer& command) {
  // The first AddPeer wins, with its offer flag and its sender.
  if (engine.peers.contains(command.key)) return;
  std::unique_ptr<EnginePeer> peer;
  try {
    peer = create_peer_connection(command.key, engine.peer_setup(), command.sender);
  } catch (const std::exception& e) {
    log_failure("call: peer: ", e);
    engine.send(EventKind::peer_closed, command.key);
    return;
  }
  EnginePeer& added = *engine.peers.emplace(command.key, std::move(peer)).first->second;
  if (!command.offer) return;
  try {
    send_offer(added, command.key, *engine.events, false);
  } catch (const std::exception& e) {
    log_failure("call: offer: ", e);
  }
}

void remote_description(Engine& engine, const RemoteDescription& command) {
  EnginePeer* peer = find_peer(engine, command.key);
  if (!peer) return;
  try {
    // The text comes from another device through the server: the parser refuses anything
    // that isn't an offer or an answer of the right form, and the type member alone says
    // which it is (an answer whose text mentions "offer" stays an answer).
    const ::rtc::DescriptionInit description = parse_description(command.description);
    const bool offer = description.type == ::rtc::SdpType::offer;
    if (debug_enabled()) {
      const std::optional<std::string> ufrag = ice_ufrag(description.sdp);
      debug_peer(command.key, std::string("remote ") + (offer ? "offer" : "answer") + " ufrag " +
                                  (ufrag ? "Some(\"" + *ufrag + "\")" : std::string("None")));
    }
    peer->connection->set_remote_description(description);
    peer->remote_set = true;
    for (const ::rtc::CandidateInit& held : peer->held_candidates) {
      try {
        peer->connection->add_remote_candidate(held);
      } catch (const std::exception&) {
        // A held candidate the transport can't use is passed over, like one sent later.
      }
    }
    peer->held_candidates.clear();
    peer->held_candidates.shrink_to_fit();
    if (!offer) return;
    const ::rtc::DescriptionInit answer = peer->connection->create_answer();
    peer->connection->set_local_description(answer);
    const std::optional<::rtc::DescriptionInit> local = peer->connection->local_description();
    if (!local) throw Error::literal("no local description");
    engine.send(EventKind::local_description, command.key, description_json(*local));
  } catch (const std::exception& e) {
    log_failure("call: remote description: ", e);
  }
}

void remote_candidate(Engine& engine, const RemoteCandidate& command) {
  EnginePeer* peer = find_peer(engine, command.key);
  if (!peer) return;
  ::rtc::CandidateInit candidate;
  try {
    candidate = parse_candidate(command.candidate);
  } catch (const std::exception&) {
    return;
  }
  // The end-of-candidates marker: nothing to add.
  if (candidate.candidate.empty()) return;
  if (peer->remote_set) {
    debug_peer(command.key, "remote candidate " + candidate.candidate + " (added)");
    try {
      peer->connection->add_remote_candidate(candidate);
    } catch (const std::exception& e) {
      debug_peer(command.key, std::string("remote candidate: ") + e.what());
    }
    return;
  }
  const std::string text = candidate.candidate;
  const bool held = hold_candidate(peer->held_candidates, std::move(candidate));
  debug_peer(command.key, "remote candidate " + text + (held ? " (held)" : " (dropped)"));
}

void remove_peer(Engine& engine, const RemovePeer& command) {
  // No event: signalling removed the device itself.
  engine.remove_peer(command.key);
}

void signalling_restored(Engine& engine) {
  const Clock::time_point now = engine.now();
  for (auto& [key, peer] : engine.peers) {
    if (!peer->cells->disconnected_since()) continue;
    if (!restarts_towards(engine.own_key, key)) continue;
    if (peer->last_restart && now - *peer->last_restart < std::chrono::seconds(1)) continue;
    debug_peer(key, "signaling is back: restarting now");
    peer->last_restart = now;
    try {
      send_offer(*peer, key, *engine.events, true);
    } catch (const std::exception& e) {
      log_failure("call: ICE restart: ", e);
    }
  }
}

void key_update(Engine& engine, KeyUpdate& command) {
  if (command.key.size() != keys::base_key_size) {
    // Signalling exports the key itself; another size is a mistake of ours, not the peer's.
    diag::log("call engine: a key update without a 16-byte key");
    return;
  }
  std::lock_guard lock(engine.key_ring->mutex);
  keys::add_key(engine.key_ring->ring, command.sender, command.epoch, std::move(command.key),
                engine.now());
}

void set_sender_id(Engine& engine, const SetSenderId& command) {
  if (EnginePeer* peer = find_peer(engine, command.key)) {
    peer->cells->set_expected_sender(command.sender);
  }
}

}  // namespace

void handle_command(Engine& engine, EngineCommand& command) {
  try {
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, AddPeer>) {
            add_peer(engine, c);
          } else if constexpr (std::is_same_v<C, RemoteDescription>) {
            remote_description(engine, c);
          } else if constexpr (std::is_same_v<C, RemoteCandidate>) {
            remote_candidate(engine, c);
          } else if constexpr (std::is_same_v<C, RemovePeer>) {
            remove_peer(engine, c);
          } else if constexpr (std::is_same_v<C, SignallingRestored>) {
            signalling_restored(engine);
          } else if constexpr (std::is_same_v<C, KeyUpdate>) {
            key_update(engine, c);
          } else if constexpr (std::is_same_v<C, SetSenderId>) {
            set_sender_id(engine, c);
          } else if constexpr (std::is_same_v<C, Mute>) {
            engine.muted = c.muted;  // from the next tick on
          }
        },
        command);
  } catch (const std::exception& e) {
    // Nothing stops the engine once it runs; what the steps above don't handle is a defect.
    diag::log(std::string("call engine: ") + e.what());
  }
}

}  // namespace corvane::calls::engine
