// RTP headers and the RTCP reports of one audio source (RFC 3550), as they travel on one
// rtcp-mux transport after SRTP has been removed. Pure and thread-safe.
//
// An RTP packet:
//
//    0                   1                   2                   3
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                           timestamp                           |
//   |                             SSRC                              |
//   |                  CC CSRCs, 4 bytes each                       |
//   |  (X) profile (16) | length in 4-byte words (16) | extension   |
//   |  payload ...                  | (P) padding ... | pad count   |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// We write version 2 with neither padding nor extension nor CSRCs; on reading, all three are
// skipped after their lengths are checked against the packet, so a peer's header extensions
// (mid, congestion-control sequence numbers) cost nothing.
//
// RTCP goes out as a compound packet: a sender report (or a receiver report while we send
// nothing) followed by a source description with our CNAME, which is what an rtcp-mux peer
// expects of every compound packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/error.h"

namespace rtc {

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;  // 0 to 127
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  friend bool operator==(const RtpHeader&, const RtpHeader&) = default;
};

inline constexpr std::size_t rtp_header_size = 12;

// The header followed by `payload`. Throws `Error` for a payload type over 127.
Bytes build_rtp(const RtpHeader& header, std::span<const std::uint8_t> payload);

struct RtpPacket {
  RtpHeader header;
  std::vector<std::uint32_t> csrcs;
  std::span<const std::uint8_t> payload;  // inside the packet given to parse_rtp
};

// Throws `Error` when the packet is shorter than its header, is not version 2, or its CSRC
// count, extension length or padding count reaches past its end.
RtpPacket parse_rtp(std::span<const std::uint8_t> packet);

// On an rtcp-mux transport: whether a packet is RTCP (packet types 192 to 223 in its second
// byte) rather than RTP. False for anything shorter than two bytes.
bool is_rtcp(std::span<const std::uint8_t> packet) noexcept;

// What a receiver says about one source it hears.
struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;      // of 256, since the previous report
  std::int32_t cumulative_lost = 0;    // 24-bit signed: -2^23 to 2^23 - 1
  std::uint32_t highest_sequence = 0;  // extended with the count of wraps
  std::uint32_t jitter = 0;            // in timestamp units
  std::uint32_t last_sr = 0;           // middle 32 bits of the last sender report's NTP time, or 0
  std::uint32_t delay_since_last_sr = 0;  // in 1/65536 s
  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

inline constexpr std::size_t max_report_blocks = 31;

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;  // seconds since 1900 in the upper 32 bits, fraction below
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

// A compound packet as read: its first packet is a sender or a receiver report; the CNAME is
// the one the source description gives for the report's own SSRC, when it has one. Packets of
// other types (BYE, feedback, extended reports) are stepped over.
struct RtcpCompound {
  std::optional<SenderReport> sender;
  std::optional<ReceiverReport> receiver;
  std::optional<std::string> cname;
};

inline constexpr std::size_t max_cname = 255;

// Report then SDES(CNAME). Throws `Error` for more than 31 report blocks, a cumulative loss
// outside 24 bits, or a CNAME that is empty or over 255 bytes.
Bytes build_compound(const SenderReport& report, std::string_view cname);
Bytes build_compound(const ReceiverReport& report, std::string_view cname);

// Throws `Error` for a compound packet whose first packet is no report, or any of whose
// packets is not version 2 or reaches, by its length, report count, item lengths or padding,
// past its end.
RtcpCompound parse_compound(std::span<const std::uint8_t> packet);

// The round-trip time in seconds that a report block shows, given when its packet arrived as
// an NTP time: arrival - last_sr - delay_since_last_sr, on the middle 32 bits. None while the
// peer has had no sender report from us (last_sr 0) and when the result would be negative
// (clocks that disagree).
std::optional<double> round_trip_time(const ReportBlock& block, std::uint64_t arrival_ntp);

}  // namespace rtc
