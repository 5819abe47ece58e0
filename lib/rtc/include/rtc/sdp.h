// The session descriptions two Corvane devices exchange for one call: one bundled audio
// section carrying Opus over DTLS-SRTP with trickle ICE, and the ICE candidates that go with
// it, in a description or one by one as trickle candidates. Pure and thread-safe.
//
// What is written, in this order (media-level attributes after the m= line):
//
//   v=0
//   o=- <session id> <session version> IN IP4 127.0.0.1
//   s=-
//   t=0 0
//   a=group:BUNDLE <mid>
//   m=audio 9 UDP/TLS/RTP/SAVPF <opus payload type>
//   c=IN IP4 0.0.0.0
//   a=ice-ufrag:<ufrag>
//   a=ice-pwd:<pwd>
//   a=ice-options:trickle
//   a=fingerprint:sha-256 <32 bytes as uppercase hex pairs joined by ':'>
//   a=setup:<actpass | active | passive>
//   a=mid:<mid>
//   a=msid:<stream id> <track id>          (when a stream id is set)
//   a=sendrecv
//   a=rtcp-mux
//   a=rtpmap:<pt> opus/48000/2
//   a=fmtp:<pt> minptime=10;useinbandfec=1
//   a=candidate:...                        (one per candidate)
//   a=end-of-candidates                    (when gathering is complete)
//
// Reading takes any description that a peer could send for the same call and refuses, with
// `Error`, what this program can't use or can't trust. A peer may put ICE credentials, the
// fingerprint and the setup role at session level instead; it may number Opus differently,
// and that number is then the one to send with. Unknown attributes are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/error.h"

namespace rtc {

// What a peer may send us, at most; anything larger is refused before it is looked at.
inline constexpr std::size_t max_sdp_size = 64 * 1024;
inline constexpr std::size_t max_sdp_line = 1024;
inline constexpr std::size_t max_candidates = 64;

inline constexpr std::uint8_t opus_payload_type = 111;
inline constexpr std::string_view opus_fmtp = "minptime=10;useinbandfec=1";

enum class SdpType { offer, answer };

// The DTLS role: an offer says actpass and the answer picks; a later offer may keep the role
// the call already has.
enum class SetupRole { actpass, active, passive };

enum class Direction { sendrecv, sendonly, recvonly, inactive };

enum class CandidateType { host, srflx, prflx, relay };

// One ICE candidate over UDP:
//   candidate:<foundation> <component> udp <priority> <address> <port> typ <type>
//             [raddr <address> rport <port>]
// Extension pairs a peer appends (generation, network-id, ...) are dropped on reading.
struct Candidate {
  std::string foundation;       // 1 to 32 ICE characters
  std::uint16_t component = 1;  // 1 for RTP; with rtcp-mux nothing else is used
  std::uint32_t priority = 0;
  std::string address;  // IPv4 or IPv6 literal, or a host name (mDNS candidates)
  std::uint16_t port = 0;
  CandidateType type = CandidateType::host;
  std::optional<std::string> related_address;  // given together with related_port
  std::optional<std::uint16_t> related_port;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

using Fingerprint = std::array<std::uint8_t, 32>;  // SHA-256 of the DTLS certificate

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::uint64_t session_id = 0;       // the o= line: fixed for the call
  std::uint64_t session_version = 0;  // one more for every new offer
  std::string mid = "0";  // empty when a peer sent none; then no BUNDLE group is written
  std::uint8_t opus_payload_type = rtc::opus_payload_type;
  std::string ice_ufrag;  // 4 to 256 ICE characters
  std::string ice_pwd;    // 22 to 256 ICE characters
  bool ice_trickle = true;
  Fingerprint fingerprint{};
  SetupRole setup = SetupRole::actpass;
  Direction direction = Direction::sendrecv;
  std::string stream_id;  // a=msid; empty when absent
  std::string track_id;
  std::vector<Candidate>
      candidates;  // UDP only; a peer's candidates of other transports are dropped
  bool end_of_candidates = false;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// The description as text with CRLF line ends. Throws `Error` when a field could not be read
// back (credentials outside their sets or lengths, an answer with actpass, too many candidates,
// a malformed candidate or identifier), so nothing is ever sent that a peer would refuse.
std::string write_sdp(const SessionDescription& description);

// The description `text` of the given type (the type travels beside the text). Takes CRLF or
// LF line ends. Throws `Error` naming what is wrong.
SessionDescription read_sdp(std::string_view text, SdpType type);

// A trickle candidate's text, "candidate:..." without the "a=" of a description line.
// Throws `Error` like `write_sdp` for a candidate that could not be read back.
std::string candidate_line(const Candidate& candidate);

// A trickle candidate from its text, with or without a leading "a=". Throws `Error` for a
// malformed candidate and for one of another transport than UDP.
Candidate read_candidate(std::string_view text);

}  // namespace rtc
