/*
 * Tracks one RTP source packet by packet and turns the running totals into an RTCP report block.
 * Each arrival is first classed by its distance from the highest sequence number, then counted and
 * fed to the jitter estimate. Building a report also moves the interval baselines, so each call
 * changes what the next one measures.
 */
#include "receive_statistics.h"

#include <algorithm>

namespace rtc::detail {
namespace {

constexpr std::uint16_t max_dropout = 3000;
constexpr std::uint16_t max_misorder = 100;
constexpr std::uint32_t sequence_modulo = 1u << 16;

}  // namespace

void ReceiveStatistics::restart(std::uint16_t sequence) {
  base_sequence_ = sequence;
  max_sequence_ = sequence;
  cycles_ = 0;
  bad_sequence_.reset();
  received_ = 0;
  expected_prior_ = 0;
  received_prior_ = 0;
  last_transit_.reset();
  jitter_ = 0;
}

void ReceiveStatistics::on_packet(std::uint16_t sequence, std::uint32_t rtp_timestamp,
                                  std::uint32_t arrival) {
  if (received_ == 0 && !bad_sequence_) {
    restart(sequence);
  } else {
    // Unsigned 16-bit distance survives the wrap: 2 after 65534 gives 4, while a packet 5 behind
    // gives 65531.
    const auto delta = static_cast<std::uint16_t>(sequence - max_sequence_);
    if (delta < max_dropout) {
      // In order, perhaps with a gap.
      if (sequence < max_sequence_) cycles_ += sequence_modulo;
      max_sequence_ = sequence;
    } else if (delta <= sequence_modulo - max_misorder) {
      // A jump too large for loss: believe it only when the next packet follows it.
      if (bad_sequence_ && sequence == *bad_sequence_) {
        restart(sequence);
      } else {
        // The mask makes 65535 expect 0 next. Returning here leaves the counts and jitter
        // untouched by the suspect packet.
        bad_sequence_ = (sequence + 1u) & (sequence_modulo - 1);
        return;
      }
    }
    // Otherwise a late or duplicated packet: counted, not moving the maximum.
  }
  ++received_;

  const std::uint32_t transit = arrival - rtp_timestamp;
  if (last_transit_) {
    const auto diff = static_cast<std::int32_t>(transit - *last_transit_);
    // Negated in 64 bits because the lowest 32-bit value has no positive counterpart.
    const std::uint32_t d = diff < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(diff))
                                     : static_cast<std::uint32_t>(diff);
    // Moves the jitter a sixteenth of the way towards d, rounded: 160 with d = 26 becomes 160 + 26
    // - 10 = 176, reported as 11.
    jitter_ += d - ((jitter_ + 8) >> 4);
  }
  last_transit_ = transit;
}

ReportBlock ReceiveStatistics::report(std::uint32_t ssrc) {
  ReportBlock block;
  block.ssrc = ssrc;
  const std::uint32_t extended_max = cycles_ + max_sequence_;
  block.highest_sequence = extended_max;
  block.jitter = jitter_ >> 4;
  const std::uint64_t expected =
      received_ == 0 ? 0 : static_cast<std::uint64_t>(extended_max) - base_sequence_ + 1;
  const std::int64_t lost =
      static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(received_);
  // Duplicates can make the loss negative; the clamp keeps it within a signed 24-bit field.
  block.cumulative_lost =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -(1 << 23), (1 << 23) - 1));

  const std::int64_t expected_interval = static_cast<std::int64_t>(expected - expected_prior_);
  const std::int64_t received_interval = static_cast<std::int64_t>(received_ - received_prior_);
  const std::int64_t lost_interval = expected_interval - received_interval;
  expected_prior_ = expected;
  received_prior_ = received_;
  // Losing 5 of 50 gives 1280 / 50 = 25; losing everything would give 256, hence the cap.
  if (expected_interval > 0 && lost_interval > 0)
    block.fraction_lost = static_cast<std::uint8_t>(
        std::min<std::int64_t>((lost_interval << 8) / expected_interval, 255));
  return block;
}

}  // namespace rtc::detail
