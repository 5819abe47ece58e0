#include "core/client/calls/tick.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/client/calls/commands.h"
#include "core/client/calls/common.h"
#include "core/client/chats/chats.h"
#include "core/platform/clock.h"

namespace corvane::client::calls {

namespace {

namespace engine = corvane::calls::engine;
using engine::EngineEvent;
using engine::EventKind;

constexpr std::uint64_t ring_lifetime = 60;
// An outgoing call nobody has joined after this long is hung up.
constexpr std::uint64_t unanswered_limit = 61;

void expire_rings(Client& client, std::uint64_t now, std::vector<ClientEvent>& out) {
  auto& rings = client.call_state.rings;
  for (;;) {
    const auto it = std::find_if(rings.begin(), rings.end(),
                                 [&](const Ring& r) { return ring_expired(r, now); });
    if (it == rings.end()) return;
    const Ring ring = *it;
    remove_rings(client, ring.call);
    client.call_state.finished.insert(ring.call);
    chats::add_note(client, ring.chat, missed_call_note(client, ring.from));
    out.push_back(event::Call{ring.chat, "missed"});
  }
}

// Hangs up; a failure (the profile save) is dropped, the call is over all the same.
void hang_up_quietly(Client& client, std::vector<ClientEvent>& out) {
  const std::size_t mark = client.call_updates.size();
  try {
    hangup(client);
  } catch (const Error&) {
  }
  take_call_updates(client, mark, out);
}

// The peer's connection is gone: so are all the marks signalling kept about it.
void forget_peer(CallRecord& record, const PeerKey& key) {
  record.peers.erase(key);
  record.offered.erase(key);
  record.reconnecting.erase(key);
  record.muted_peers.erase(key);
}

// A one-to-one call that was connected and has nobody left in it is over.
bool alone_after_talking(const CallRecord& record) {
  return record.direct && record.peers.empty() && record.connected_at.has_value();
}

// The media key follows the group into each new epoch; devices the group no longer holds
// leave the call.
void follow_epoch(Client& client, std::vector<ClientEvent>& out) {
  CallRecord& record = *client.call_state.record;
  mls::CallKeyExport key;
  try {
    key = mls::export_call_key(client.mls, record.group, record.call.bytes);
  } catch (const Error&) {
    return;  // tried again at the next tick
  }
  if (!record.engine || key.epoch == record.key_epoch) return;

  record.key_epoch = key.epoch;
  engine::send_command(*record.engine, engine::KeyUpdate{key.own_leaf, key.epoch, key.key});
  std::set<PeerKey> members;
  for (const mls::CallKeyMember& m : key.members) {
    const std::optional<identity::DeviceKey> device = key32(m.device_key);
    if (!device) continue;
    const auto peer = record.peers.find(*device);
    if (peer == record.peers.end() || peer->second.identity != m.identity_id) continue;
    members.insert(*device);
    engine::send_command(*record.engine, engine::SetSenderId{*device, m.leaf});
  }
  std::vector<PeerKey> gone;
  for (const auto& [device, peer] : record.peers)
    if (!members.contains(device)) gone.push_back(device);
  for (const PeerKey& device : gone) {
    engine::send_command(*record.engine, engine::RemovePeer{device});
    forget_peer(record, device);
  }
  if (gone.empty()) return;
  out.push_back(event::Call{record.chat, "changed"});
  if (alone_after_talking(record)) hang_up_quietly(client, out);
}

// A newer local description for a peer makes every earlier description and candidate for
// that peer in the batch stale: only the newest negotiation is sent.
std::vector<EngineEvent> drop_superseded(std::vector<EngineEvent> events) {
  std::map<PeerKey, std::size_t> newest;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].kind == EventKind::local_description) newest[events[i].key] = i;
  std::vector<EngineEvent> kept;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EngineEvent& e = events[i];
    const bool local =
        e.kind == EventKind::local_description || e.kind == EventKind::local_candidate;
    const auto last = newest.find(e.key);
    if (local && last != newest.end() && i < last->second) continue;
    kept.push_back(std::move(events[i]));
  }
  return kept;
}

void handle_event(Client& client, const EngineEvent& e, std::uint64_t now,
                  std::vector<ClientEvent>& out) {
  auto& record = client.call_state.record;
  if (!record) return;  // a hang-up earlier in the batch ended the call
  const auto peer = record->peers.find(e.key);
  const bool is_peer = peer != record->peers.end();
  const auto update = [&](std::string state) {
    out.push_back(event::Call{record->chat, std::move(state)});
  };

  switch (e.kind) {
    case EventKind::local_description:
    case EventKind::local_candidate: {
      if (!is_peer) return;  // a device that left the call meanwhile
      const std::string identity = peer->second.identity;
      const json::JsonValue signal = engine_output_op(e.json) == "sdp"
                                         ? sdp_signal(record->call, identity, e.key, e.json)
                                         : ice_signal(record->call, identity, e.key, e.json);
      try {
        send_signal(client, record->group, signal);
      } catch (const Error& error) {
        out.push_back(event::Note{"call signaling: " + error.message()});
      }
      return;
    }
    case EventKind::peer_connected:
      // The connection of a device that already left the call says nothing about the call.
      if (!is_peer) return;
      peer->second.connected = true;
      record->reconnecting.erase(e.key);
      record->answered = true;
      if (!record->connected_at) record->connected_at = now;
      return update("active");
    case EventKind::peer_disconnected:
      if (!is_peer) return;
      peer->second.connected = false;
      record->reconnecting.insert(e.key);
      return update("changed");
    case EventKind::peer_closed:
      record->reconnecting.erase(e.key);
      if (is_peer) {
        forget_peer(*record, e.key);
        update("changed");
      }
      if (alone_after_talking(*record)) hang_up_quietly(client, out);
      return;
    case EventKind::microphone_silent:
      return;
  }
}

}  // namespace

bool ring_expired(const Ring& ring, std::uint64_t now) {
  const std::uint64_t age = now > ring.ts ? now - ring.ts : 0;
  return age > ring_lifetime;
}

std::vector<ClientEvent> pump(Client& client) {
  std::vector<ClientEvent> out = std::move(client.call_updates);
  client.call_updates.clear();
  const std::uint64_t now = platform::now();
  expire_rings(client, now, out);

  auto& record = client.call_state.record;
  if (!record) return out;
  if (record->outgoing && record->peers.empty() && now >= record->started + unanswered_limit) {
    hang_up_quietly(client, out);
    return out;
  }
  follow_epoch(client, out);
  if (!record || !record->engine) return out;

  for (const EngineEvent& e : drop_superseded(record->engine->take_events()))
    handle_event(client, e, now, out);
  return out;
}

}  // namespace corvane::client::calls
