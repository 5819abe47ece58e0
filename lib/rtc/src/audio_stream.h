// The media of one connection once DTLS has keyed it: the local track going out as RTP, the
// remote track coming in, and the RTCP reports between the two, all under SRTP. Moves no
// packets itself: it gives the datagrams to send and takes those that arrived.
//
// Of the remote side only the first source heard (by RTP or RTCP) is taken; packets of any
// other source, and packets that fail SRTP or RTP parsing, are dropped. Not thread-safe: it
// belongs to the thread of its connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/dtls.h"
#include "receive_statistics.h"
#include "rtc/rtp.h"
#include "srtp_session.h"

namespace rtc::detail {

inline constexpr std::uint32_t opus_clock_rate = 48000;

class AudioStream {
 public:
  // Sees each RTP packet in the clear and gives back those to send now (a test's loss and
  // reordering); empty for all of them as they are.
  using Filter = std::function<std::vector<Bytes>(Bytes rtp)>;

  // Sends as `ssrc`, starting at a random sequence number and timestamp. The side that was
  // the DTLS client sends with the client's keys. Throws `Error` when SRTP can't be keyed.
  AudioStream(const crypto::dtls::SrtpKeys& keys, bool client, std::uint32_t ssrc,
              std::string cname);

  // The protected datagrams for one frame of `duration`: the next sequence number, the
  // timestamp advanced by the previous frame's duration, the marker on the very first.
  std::vector<Bytes> packetize(std::span<const std::uint8_t> frame,
                               std::chrono::microseconds duration, std::uint8_t payload_type,
                               const Filter& filter);

  struct Packet {
    RtpHeader header;
    Bytes payload;
  };
  // A packet of the remote track when it is one of the payload types given.
  std::optional<Packet> receive_rtp(std::span<const std::uint8_t> datagram, std::uint8_t type_a,
                                    std::uint8_t type_b);
  void receive_rtcp(std::span<const std::uint8_t> datagram);

  // The next protected report: a sender report while we send, a receiver report otherwise,
  // with a block on the remote source once we have heard it. None when it can't be made.
  std::optional<Bytes> report();

  // From the peer's last report block on our source that showed one.
  std::optional<double> round_trip_time() const { return rtt_; }

 private:
  using Clock = std::chrono::steady_clock;

  std::uint32_t arrival_units() const;

  std::unique_ptr<SrtpSession> out_;
  std::unique_ptr<SrtpSession> in_;
  const std::uint32_t ssrc_;
  const std::string cname_;

  std::uint16_t sequence_;
  std::uint32_t timestamp_;
  bool first_packet_ = true;
  std::uint32_t packets_sent_ = 0;
  std::uint32_t octets_sent_ = 0;
  std::optional<Clock::time_point> last_sent_;
  std::uint32_t last_sent_timestamp_ = 0;

  const Clock::time_point epoch_ = Clock::now();
  std::optional<std::uint32_t> remote_ssrc_;
  ReceiveStatistics statistics_;
  std::uint32_t last_sr_ = 0;  // middle 32 bits of the NTP time of the peer's last report
  Clock::time_point last_sr_arrival_;
  std::optional<double> rtt_;
};

}  // namespace rtc::detail
