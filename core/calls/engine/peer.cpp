/*
 * Builds the connection to one remote device and turns what the transport reports about it into
 * engine events, shared flags and queued audio. create_peer_connection gives the engine's
 * EnginePeer and the handlers' HandlerState the same PeerCells, which is how the two threads meet.
 * Session descriptions, candidates and state changes leave through the event channel, while
 * received packets are decrypted under the key ring's mutex and wait in the jitter queue until the
 * tick pops and decodes them. send_offer works from the engine's side, on a connection that
 * already exists.
 */
#include "core/calls/engine/peer.h"

#include <span>
#include <string>
#include <utility>

#include "core/calls/device/call_audio_state.h"
#include "core/calls/engine/engine.h"
#include "core/calls/engine/json_forms.h"
#include "core/diag.h"
#include "core/error.h"
#include "crypto/random.h"

namespace corvane::calls::engine {

std::uint32_t PeerCells::expected_sender() {
  std::lock_guard lock(sender_mutex_);
  return expected_sender_;
}

// Takes effect with the next packet: one for which on_remote_packet has already read the old ID is
// still decrypted against that one.
void PeerCells::set_expected_sender(std::uint32_t sender) {
  std::lock_guard lock(sender_mutex_);
  expected_sender_ = sender;
}

// The answer is a snapshot, since the transport's thread can change the flag right after the lock
// is released. send_step therefore still catches a failing write to a peer it has just seen
// connected.
bool PeerCells::connected() {
  std::lock_guard lock(connected_mutex_);
  return connected_;
}

void PeerCells::set_connected(bool connected) {
  std::lock_guard lock(connected_mutex_);
  connected_ = connected;
}

std::optional<Clock::time_point> PeerCells::disconnected_since() {
  std::lock_guard lock(since_mutex_);
  return disconnected_since_;
}

void PeerCells::clear_disconnected_since() {
  std::lock_guard lock(since_mutex_);
  disconnected_since_.reset();
}

// The test and the set share one hold of the lock, so of two racing callers just one gets true.
// With a loss marked at 10 s and another reported at 15 s, the second call returns false and the
// time stays 10 s, from which housekeeping counts its 2 s and 60 s.
bool PeerCells::mark_disconnected(Clock::time_point now) {
  std::lock_guard lock(since_mutex_);
  if (disconnected_since_) return false;
  disconnected_since_ = now;
  return true;
}

bool hold_candidate(std::vector<::rtc::CandidateInit>& held, ::rtc::CandidateInit candidate) {
  if (held.size() >= max_held_candidates) return false;
  const auto size_of = [](const std::optional<std::string>& text) {
    return text ? text->size() : 0;
  };
  // An absent optional text counts as zero. A candidate of 100 bytes with a 1-byte mid, a 4-byte
  // username fragment and no url adds up to 105; a sum exactly at the limit is still accepted.
  const std::size_t size = candidate.candidate.size() + size_of(candidate.sdp_mid) +
                           size_of(candidate.username_fragment) + size_of(candidate.url);
  // The transport would refuse it anyway.
  if (size > max_held_candidate_size) return false;
  held.push_back(std::move(candidate));
  return true;
}

namespace {

// What every handler of one connection works with.
struct HandlerState {
  PeerKey key{};
  // These shared pointers keep what the handlers use alive on their own. The state holds no
  // pointer to the connection that owns the handlers, so no ownership cycle forms.
  std::shared_ptr<Channel<EngineEvent>> events;
  std::shared_ptr<SharedKeyRing> key_ring;
  std::shared_ptr<PeerCells> cells;
  Now now;

  void send(EventKind kind, std::string json = {}) {
    events->send(EngineEvent{kind, key, std::move(json)});
  }
  void debug(const std::string& text) const {
    if (debug_enabled()) debug_line(short_key(key) + " " + text);
  }
};

// The transport calls the handlers from its C frames: nothing may escape them.
template <class F>
void guarded(F&& f) noexcept {
  // Because the function is noexcept, an exception leaving it would end the process; catching
  // everything drops just the one notification.
  try {
    f();
  } catch (...) {
  }
}

void on_local_candidate(HandlerState& s, const ::rtc::CandidateInit& candidate) {
  s.debug("local candidate " + candidate.candidate);
  // The end-of-candidates marker (empty text) goes out too: the other side drops it, and a
  // future one that uses it loses nothing.
  std::string json;
  try {
    json = candidate_json(candidate);
  } catch (...) {
    return;  // nothing the other side could read
  }
  s.send(EventKind::local_candidate, std::move(json));
}

void on_connection_state(HandlerState& s, ::rtc::PeerConnectionState state) {
  s.debug("connection " + std::string(::rtc::to_string(state)));
  switch (state) {
    case ::rtc::PeerConnectionState::connected:
      diag::log("call: a peer connection is connected");
      // The cells are updated before the event goes out, so whoever reacts to the event finds the
      // flag already set and the loss time cleared.
      s.cells->set_connected(true);
      s.cells->clear_disconnected_since();
      s.send(EventKind::peer_connected);
      break;
    case ::rtc::PeerConnectionState::disconnected:
    case ::rtc::PeerConnectionState::failed:
      diag::log("call: a peer connection is " + std::string(::rtc::to_string(state)));
      s.cells->set_connected(false);
      device::set_peer_value(s.key, std::nullopt);
      // Only the first loss starts the clocks: a failure after a disconnection, or a second
      // disconnection before a reconnection, leaves them running.
      if (s.cells->mark_disconnected(s.now())) s.send(EventKind::peer_disconnected);
      break;
    case ::rtc::PeerConnectionState::closed:
      diag::log("call: a peer connection closed");
      s.cells->set_connected(false);
      s.send(EventKind::peer_closed);
      break;
    case ::rtc::PeerConnectionState::new_:
    case ::rtc::PeerConnectionState::connecting:
      break;
  }
}

// The receive path of one device: every packet the transport accepted, decrypted and queued
// for the tick.
void on_remote_packet(HandlerState& s, const ::rtc::RtpHeader& header,
                      std::span<const std::uint8_t> payload) {
  const std::uint32_t sender = s.cells->expected_sender();
  Bytes opus;
  try {
    // The lock ends with the try block, before the jitter lock is taken, so the two are never held
    // together and a tick popping packets doesn't wait on decryption.
    std::lock_guard lock(s.key_ring->mutex);
    opus = keys::decrypt(s.key_ring->ring, sender, payload, s.now());
  } catch (...) {
    return;  // another sender's frame, an unknown key, a damaged frame
  }
  std::lock_guard lock(s.cells->jitter.mutex);
  audio::jitter_push(s.cells->jitter, header.sequence, std::move(opus));
}

::rtc::Handlers make_handlers(std::shared_ptr<HandlerState> state) {
  ::rtc::Handlers h;
  // Every handler captures its own shared pointer to the one state, which therefore lives until
  // the last of them is destroyed.
  h.local_candidate = [state](const ::rtc::CandidateInit& c) {
    guarded([&] { on_local_candidate(*state, c); });
  };
  h.signaling_state = [state](::rtc::SignalingState s) {
    guarded([&] { state->debug("signaling " + std::string(::rtc::to_string(s))); });
  };
  h.ice_connection_state = [state](::rtc::IceConnectionState s) {
    guarded([&] { state->debug("ice " + std::string(::rtc::to_string(s))); });
  };
  h.connection_state = [state](::rtc::PeerConnectionState s) {
    guarded([&] { on_connection_state(*state, s); });
  };
  h.remote_packet = [state](const ::rtc::RtpHeader& header, std::span<const std::uint8_t> payload) {
    guarded([&] { on_remote_packet(*state, header, payload); });
  };
  return h;
}

std::uint32_t random_ssrc() {
  std::uint8_t b[4];
  crypto::random_fill(b);
  // Joins the bytes with the first as the highest: 80 00 00 01 in hex gives 0x80000001. The casts
  // keep the shifts unsigned, as a plain byte would be promoted to signed int.
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

}  // namespace

std::unique_ptr<EnginePeer> create_peer_connection(const PeerKey& key, const PeerSetup& setup,
                                                   std::uint32_t sender) {
  auto peer = std::make_unique<EnginePeer>();
  peer->decoder = audio::decoder_new();
  // The cells must exist before the connection does, because its handlers may use them from the
  // transport's thread as soon as it is made.
  peer->cells = std::make_shared<PeerCells>(sender);

  ::rtc::Configuration configuration;
  configuration.ice_servers = setup.ice_servers;
  configuration.policy = setup.relay_only ? ::rtc::IcePolicy::relay : ::rtc::IcePolicy::all;
  configuration.local_addresses = setup.local_addresses;
  configuration.outgoing_rtp_filter = setup.outgoing_rtp_filter;

  auto state = std::make_shared<HandlerState>();
  state->key = key;
  state->events = setup.events;
  state->key_ring = setup.key_ring;
  state->cells = peer->cells;
  state->now = setup.now;

  peer->track = ::rtc::LocalTrack{stream_id, track_id, random_ssrc()};
  // The handlers go in with the connection, so no notification can be missed.
  peer->connection = std::make_unique<::rtc::PeerConnection>(
      *setup.context, std::move(configuration), make_handlers(std::move(state)), peer->track);
  return peer;
}

void send_offer(EnginePeer& peer, const PeerKey& key, Channel<EngineEvent>& events, bool restart) {
  if (debug_enabled()) {
    debug_line(short_key(key) + " sending " + (restart ? "restart " : "") + "offer");
  }
  // The order matters: the offer has to be set as the local description before that can be read
  // back, and it is the text read back, not the offer itself, that is sent. If a step throws, no
  // event goes out.
  const ::rtc::DescriptionInit offer = peer.connection->create_offer(restart);
  peer.connection->set_local_description(offer);
  const std::optional<::rtc::DescriptionInit> local = peer.connection->local_description();
  if (!local) throw Error::literal("no local description");
  events.send(EngineEvent{EventKind::local_description, key, description_json(*local)});
}

bool peer_connected(EnginePeer& peer) { return peer.cells->connected(); }

}  // namespace corvane::calls::engine
