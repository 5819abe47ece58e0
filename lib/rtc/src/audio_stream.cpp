/*
 * Frames an Opus stream as SRTP datagrams, unwraps the peer's, and builds the RTCP reports that
 * describe both. Sending records counters, the time and the RTP timestamp of the last packet;
 * receiving records the remote source, its arrival statistics and the peer's last sender report.
 * `report` reads all of that state, so what it says depends on which of the other calls came
 * before it. Errors from protecting, parsing or building end as a dropped packet or an empty
 * result, not as an exception to the caller.
 */
#include "audio_stream.h"

#include "crypto/random.h"

namespace rtc::detail {
namespace {

// Seconds between 1900 (NTP) and 1970 (Unix).
constexpr std::uint64_t ntp_unix_offset = 2208988800u;
// A sender report goes out while our last packet is at most this old.
constexpr auto sending_window = std::chrono::seconds(2);

// NTP time in 32.32 fixed point: whole seconds in the upper half, the fraction in units of 2^-32 s
// in the lower.
std::uint64_t ntp_now() {
  const auto since_unix = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_unix).count();
  const auto seconds = static_cast<std::uint64_t>(micros / 1000000) + ntp_unix_offset;
  // The shift comes before the division to keep precision, and fits: the remainder is below 2^20,
  // so the product stays below 2^52. Half a second, 500000, becomes 0x80000000.
  const auto fraction = (static_cast<std::uint64_t>(micros % 1000000) << 32) / 1000000;
  return seconds << 32 | fraction;
}

// Clamps a negative span to zero, since the cast would otherwise turn it into a huge unsigned
// number.
std::uint64_t micros(std::chrono::steady_clock::duration d) {
  const auto count = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// Key and salt are picked by the same flag. The constructor passes `client` for sending and
// `!client` for receiving, so the two sides of a connection use opposite sets.
std::unique_ptr<SrtpSession> session(const crypto::dtls::SrtpKeys& keys, bool client_keys,
                                     SrtpSession::Direction direction) {
  return std::make_unique<SrtpSession>(
      keys.profile, (client_keys ? keys.client_key : keys.server_key).view(),
      (client_keys ? keys.client_salt : keys.server_salt).view(), direction);
}

template <class T>
T random_value() {
  std::uint8_t b[sizeof(T)];
  crypto::random_fill(b);
  T v = 0;
  for (std::uint8_t x : b) v = static_cast<T>(v << 8 | x);
  return v;
}

}  // namespace

AudioStream::AudioStream(const crypto::dtls::SrtpKeys& keys, bool client, std::uint32_t ssrc,
                         std::string cname)
    : out_(session(keys, client, SrtpSession::Direction::outbound)),
      in_(session(keys, !client, SrtpSession::Direction::inbound)),
      ssrc_(ssrc),
      cname_(std::move(cname)),
      sequence_(random_value<std::uint16_t>()),
      timestamp_(random_value<std::uint32_t>()) {}

std::uint32_t AudioStream::arrival_units() const {
  return static_cast<std::uint32_t>(micros(Clock::now() - epoch_) * opus_clock_rate / 1000000);
}

std::vector<Bytes> AudioStream::packetize(std::span<const std::uint8_t> frame,
                                          std::chrono::microseconds duration,
                                          std::uint8_t payload_type, const Filter& filter) {
  RtpHeader header;
  header.marker = first_packet_;
  header.payload_type = payload_type;
  header.sequence = sequence_++;
  header.timestamp = timestamp_;
  header.ssrc = ssrc_;
  first_packet_ = false;
  const auto count = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  // Microseconds to 48 kHz units, rounded to nearest: 20000 µs gives (960000 + 500) / 1000 = 960.
  // It runs after the header took its timestamp, so it applies to the next frame.
  timestamp_ += static_cast<std::uint32_t>((count * (opus_clock_rate / 1000) + 500) / 1000);
  ++packets_sent_;
  // Counts the payload alone, without the RTP header, before the filter has its say.
  octets_sent_ += static_cast<std::uint32_t>(frame.size());
  last_sent_ = Clock::now();
  last_sent_timestamp_ = header.timestamp;

  Bytes packet = build_rtp(header, frame);
  std::vector<Bytes> plain;
  // The filter may return several packets or none, so one frame need not yield one datagram.
  if (filter)
    plain = filter(std::move(packet));
  else
    plain.push_back(std::move(packet));
  std::vector<Bytes> out;
  for (const Bytes& p : plain) {
    try {
      out.push_back(out_->protect_rtp(p));
    } catch (const Error&) {
      // Not sent; the next frame tries again.
    }
  }
  return out;
}

std::optional<AudioStream::Packet> AudioStream::receive_rtp(std::span<const std::uint8_t> datagram,
                                                            std::uint8_t type_a,
                                                            std::uint8_t type_b) {
  // SRTP is undone first, so a datagram that fails there can't claim `remote_ssrc_` below or reach
  // the statistics.
  const auto plain = in_->unprotect_rtp(datagram);
  if (!plain) return std::nullopt;
  Packet out;
  try {
    const RtpPacket packet = parse_rtp(*plain);
    out.header = packet.header;
    out.payload.assign(packet.payload.begin(), packet.payload.end());
  } catch (const Error&) {
    return std::nullopt;
  }
  // Tested before the source is fixed, so a packet of a foreign payload type doesn't decide whom
  // we listen to.
  if (out.header.payload_type != type_a && out.header.payload_type != type_b) return std::nullopt;
  if (!remote_ssrc_) remote_ssrc_ = out.header.ssrc;
  if (out.header.ssrc != *remote_ssrc_) return std::nullopt;
  statistics_.on_packet(out.header.sequence, out.header.timestamp, arrival_units());
  return out;
}

void AudioStream::receive_rtcp(std::span<const std::uint8_t> datagram) {
  const auto plain = in_->unprotect_rtcp(datagram);
  if (!plain) return;
  RtcpCompound compound;
  try {
    compound = parse_compound(*plain);
  } catch (const Error&) {
    return;
  }
  // Taken from the clock that also stamps our sender reports, because the peer's block echoes that
  // stamp and the round trip is computed against it.
  const std::uint64_t arrival = ntp_now();
  if (!compound.sender && !compound.receiver) return;
  const std::uint32_t sender = compound.sender ? compound.sender->ssrc : compound.receiver->ssrc;
  if (!remote_ssrc_) remote_ssrc_ = sender;
  if (sender != *remote_ssrc_) return;
  if (compound.sender) {
    // Keeps the low 16 bits of the seconds and the high 16 bits of the fraction, the form a report
    // block sends back.
    last_sr_ = static_cast<std::uint32_t>(compound.sender->ntp_time >> 16);
    last_sr_arrival_ = Clock::now();
  }
  const std::vector<ReportBlock>& blocks =
      compound.sender ? compound.sender->reports : compound.receiver->reports;
  for (const ReportBlock& block : blocks) {
    if (block.ssrc != ssrc_) continue;
    // A block that yields no round trip leaves the previous value standing.
    if (const auto r = rtc::round_trip_time(block, arrival)) rtt_ = *r;
  }
}

std::optional<Bytes> AudioStream::report() {
  const Clock::time_point now = Clock::now();
  std::vector<ReportBlock> blocks;
  if (remote_ssrc_) {
    ReportBlock block = statistics_.report(*remote_ssrc_);
    // Zero means no sender report has arrived yet, so there is nothing to echo.
    if (last_sr_ != 0) {
      block.last_sr = last_sr_;
      // The delay is in units of 1/65536 s: 1.5 s becomes 98304.
      block.delay_since_last_sr =
          static_cast<std::uint32_t>(micros(now - last_sr_arrival_) * 65536 / 1000000);
    }
    blocks.push_back(block);
  }
  try {
    Bytes packet;
    if (last_sent_ && now - *last_sent_ < sending_window) {
      SenderReport sr;
      sr.ssrc = ssrc_;
      sr.ntp_time = ntp_now();
      // The RTP timestamp must name the same instant as `ntp_time`, so the last packet's timestamp
      // is carried forward by the time since: 500 ms adds 24000.
      sr.rtp_time = last_sent_timestamp_ + static_cast<std::uint32_t>(micros(now - *last_sent_) *
                                                                      opus_clock_rate / 1000000);
      sr.packet_count = packets_sent_;
      sr.octet_count = octets_sent_;
      sr.reports = std::move(blocks);
      packet = build_compound(sr, cname_);
    } else {
      packet = build_compound(ReceiverReport{ssrc_, std::move(blocks)}, cname_);
    }
    return out_->protect_rtcp(packet);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace rtc::detail
