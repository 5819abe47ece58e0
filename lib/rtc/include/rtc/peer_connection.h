// One audio call transport to one remote device: ICE (with STUN and UDP TURN) to find a path,
// DTLS-SRTP on that path to key and protect the media, one Opus track each way as RTP with
// RTCP reports beside it, all on one bundled, rtcp-mux UDP flow.
//
// Promises:
// - Offers and answers carry exactly one Opus audio section (payload type 111, opus/48000/2,
//   "minptime=10;useinbandfec=1") with trickle ICE; candidates found later reach the
//   `local_candidate` handler one by one, and an empty candidate text marks the end.
// - No media leaves before the DTLS handshake has checked the peer's certificate against the
//   fingerprint of its description; a mismatch ends in the `failed` connection state and not
//   one remote packet is delivered.
// - Remote packets are delivered after SRTP authentication and RTP parsing, only with the
//   negotiated Opus payload type and only from the first source the peer sent. Everything
//   else a peer sends (damaged, replayed, oversized, unknown) is dropped without a word.
//
// Threads: a `Context` owns one thread that runs every connection made on it. Public methods
// may be called from any thread: they run on the context thread and the caller waits for
// them (no lock of ours is held while waiting). Every handler is called on the context
// thread from the top of its loop, never from inside one of our methods, so a handler may
// call any method of the connection, including `close` (there it runs at once, and `close`
// then doesn't wait for the TURN allocations to be given back). After `close` returns no
// handler is called any more. Handlers must not throw: they are called from the loop's C
// frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/error.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"

namespace rtc {

// The thread and main loop that the peer connections of one call share. Every
// `PeerConnection` made on a context must be destroyed before the context is.
class Context {
 public:
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  struct Impl;

 private:
  friend class PeerConnection;
  std::unique_ptr<Impl> impl_;
};

// A STUN or TURN server as the call's configuration names it. Usable urls are
// "stun:host[:port]" and "turn:host[:port][?transport=udp]" (port 3478 when absent); "stuns:",
// "turns:" and TURN over TCP are skipped, and so is an IPv6 server (the transport is IPv4
// only). The host is an IPv4 literal, "localhost", or a name resolved once, when the
// connection is made; a name that does not resolve is skipped.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;    // TURN only
  std::string credential;  // TURN only
};

enum class IcePolicy {
  all,    // host, server-reflexive and relayed candidates
  relay,  // relayed (TURN) candidates only
};

struct Configuration {
  std::vector<IceServer> ice_servers;
  IcePolicy policy = IcePolicy::all;
  // IPv4 literals of the local addresses to gather on; empty means every IPv4 interface but
  // loopback.
  std::vector<std::string> local_addresses;
  // Test only: sees every outgoing RTP packet in the clear before it is protected and gives
  // back the packets to send now, in order, so that a test can drop, hold back and reorder
  // them. Runs on the context thread. Empty in real use.
  std::function<std::vector<Bytes>(Bytes rtp)> outgoing_rtp_filter;
};

// The local audio track. Its SSRC is the caller's random choice.
struct LocalTrack {
  std::string stream_id;
  std::string track_id;
  std::uint32_t ssrc = 0;
};

// An ICE candidate as it travels in a trickle message. An empty `candidate` marks the end of
// the candidates of its username fragment.
struct CandidateInit {
  std::string candidate;  // "candidate:..." or ""
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;
  friend bool operator==(const CandidateInit&, const CandidateInit&) = default;
};

// An ICE server that could not be used. No such error is reported yet; the slot is kept so
// that the handlers match what a caller of a peer connection expects.
struct CandidateError {
  std::string url;
  int error_code = 0;
  std::string error_text;
};

struct DescriptionInit {
  SdpType type = SdpType::offer;
  std::string sdp;
  friend bool operator==(const DescriptionInit&, const DescriptionInit&) = default;
};

// The connection state joins ICE and DTLS:
//
//   new ──> connecting ──> connected <──> disconnected
//              ^   │          │                │
//              │   └──────────┴──> failed <────┘
//              └── (ICE restart: connecting until the new path is checked)
//
// connected: ICE has a path and the DTLS handshake has checked the peer and keyed SRTP.
// disconnected: connected, but nothing heard from the peer for 5 s; connected again with the
// next packet. failed: ICE found no path or lost the peer's consent (30 s), or DTLS failed (a
// certificate that isn't the one of the description). closed: the peer sent close_notify
// (reported) or `close` was called (not reported). ICE states follow the agent's: checking,
// connected, failed, and disconnected alongside the connection's.
enum class SignalingState { stable, have_local_offer, have_remote_offer, closed };
enum class IceConnectionState {
  new_,
  checking,
  connected,
  completed,
  disconnected,
  failed,
  closed
};
enum class IceGatheringState { new_, gathering, complete };
enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };

// The states as a peer connection names them: "have-local-offer", "new", "connected", ...
std::string_view to_string(SignalingState state) noexcept;
std::string_view to_string(IceConnectionState state) noexcept;
std::string_view to_string(IceGatheringState state) noexcept;
std::string_view to_string(PeerConnectionState state) noexcept;

struct Handlers {
  std::function<void(const CandidateInit&)> local_candidate;
  std::function<void(const CandidateError&)> candidate_error;
  std::function<void(SignalingState)> signaling_state;
  std::function<void(IceConnectionState)> ice_connection_state;
  std::function<void(IceGatheringState)> ice_gathering_state;
  std::function<void(PeerConnectionState)> connection_state;
  // One packet of the remote track: its header and its payload (the Opus frame), valid for
  // the call only.
  std::function<void(const RtpHeader&, std::span<const std::uint8_t> payload)> remote_packet;
};

// The candidate pair ICE has selected.
struct SelectedPair {
  CandidateType local_type = CandidateType::host;
  std::string local_address;
  std::uint16_t local_port = 0;
  CandidateType remote_type = CandidateType::host;
  std::string remote_address;
  std::uint16_t remote_port = 0;
};

class PeerConnection {
 public:
  // Prepares ICE (nothing is gathered before the first local description), a fresh DTLS
  // certificate and the local track. Throws `Error` for an ICE server url that is malformed
  // or a TURN server without credentials, and for a local address that is no IPv4 literal.
  PeerConnection(Context& context, Configuration configuration, Handlers handlers,
                 LocalTrack track);
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  // Closes the connection when that has not happened yet.
  ~PeerConnection();

  // An offer of the local track. With `ice_restart`, fresh ICE credentials: once the offer is
  // set as local description, ICE starts over while media keeps going on the old path.
  DescriptionInit create_offer(bool ice_restart = false);
  // The answer to the remote offer. Throws `Error` without one.
  DescriptionInit create_answer();
  // Applies an offer or answer made by this connection; starts gathering the first time.
  // Throws `Error` for a description not made here or in the wrong signalling state.
  void set_local_description(const DescriptionInit& description);
  // Applies the peer's offer or answer, its candidates included. An offer with a new
  // username fragment restarts ICE on this side too. Throws `Error` for a description that
  // can't be read or used (no Opus, another DTLS certificate mid-call, a role that
  // contradicts the running handshake) and in the wrong signalling state.
  void set_remote_description(const DescriptionInit& description);
  std::optional<DescriptionInit> local_description() const;
  std::optional<DescriptionInit> remote_description() const;

  // One trickle candidate of the peer. Throws `Error` before a remote description (hold it
  // until then), for a candidate of another username fragment or media section, for one
  // that can't be read, and for one that isn't an IPv4 UDP candidate.
  void add_remote_candidate(const CandidateInit& candidate);

  // One Opus frame of `duration`: sent as the next RTP packet of the local track. Dropped
  // without a word until the connection has first connected and once it has failed or
  // closed; while a path is re-checked (an ICE restart) or has gone quiet it is still sent.
  // Throws `Error` for a frame over 1400 bytes or a negative duration.
  void write_sample(std::span<const std::uint8_t> opus_frame, std::chrono::microseconds duration);

  // The current round-trip time in seconds, from the peer's reports on what we sent; none
  // before the first report that shows one.
  std::optional<double> round_trip_time() const;
  std::optional<SelectedPair> selected_pair() const;

  SignalingState signaling_state() const;
  IceConnectionState ice_connection_state() const;
  IceGatheringState ice_gathering_state() const;
  PeerConnectionState connection_state() const;

  // Sends DTLS close_notify, releases the ICE agent (and its TURN allocations) and waits
  // until that is done; the state is then `closed`, without a handler call. Safe to call
  // again.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rtc
