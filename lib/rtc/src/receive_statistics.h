// What a receiver counts about the one source it hears, for the report blocks of its RTCP
// (RFC 3550 appendix A.1, A.3 and A.8): the highest sequence number extended by its wraps,
// the packets lost in all and since the last report, and the interarrival jitter.
// Not thread-safe: it belongs to the thread of its connection.
#pragma once

#include <cstdint>
#include <optional>

#include "rtc/rtp.h"

namespace rtc::detail {

class ReceiveStatistics {
 public:
  // One packet of the source, with its arrival time in the units of its RTP clock. A jump
  // of the sequence number too large to be loss or reordering is taken as the source
  // starting over only when the next packet follows on from it.
  void on_packet(std::uint16_t sequence, std::uint32_t rtp_timestamp, std::uint32_t arrival);

  bool any() const noexcept { return received_ > 0; }

  // The block for `ssrc` (without the sender-report fields, which the caller adds); counts
  // the interval for the next report's fraction from here.
  ReportBlock report(std::uint32_t ssrc);

 private:
  void restart(std::uint16_t sequence);

  std::uint16_t max_sequence_ = 0;
  std::uint32_t cycles_ = 0;  // wraps, times 65536
  std::uint32_t base_sequence_ = 0;
  std::optional<std::uint32_t> bad_sequence_;
  std::uint64_t received_ = 0;
  std::uint64_t expected_prior_ = 0;
  std::uint64_t received_prior_ = 0;
  std::optional<std::uint32_t> last_transit_;
  std::uint32_t jitter_ = 0;  // times 16, as in appendix A.8
};

}  // namespace rtc::detail
