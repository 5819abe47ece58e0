/*
 * Builds and parses RTP packets and RTCP compounds, the latter made of one sender or receiver
 * report followed by an SDES chunk with the CNAME. The put and get helpers handle integers in
 * network byte order. Builders append to a local buffer, so a throw leaves no partial result
 * behind, and parsers throw Error on malformed input. round_trip_time works on a parsed report
 * block and answers an unusable one with an empty result.
 */
#include "rtc/rtp.h"

namespace rtc {
namespace {

constexpr std::uint8_t version_bits = 0x80;  // version 2 in the top two bits
constexpr std::uint8_t rtcp_sr = 200, rtcp_rr = 201, rtcp_sdes = 202;
constexpr std::uint8_t sdes_cname = 1;
constexpr std::size_t report_block_size = 24;
constexpr std::size_t sender_info_size = 20;

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Reads from a span whose length the caller has already checked.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}

// The four-byte RTCP header; `length` is the packet's size in bytes, a multiple of four.
void put_rtcp_header(Bytes& out, std::uint8_t count, std::uint8_t type, std::size_t length) {
  out.push_back(static_cast<std::uint8_t>(version_bits | count));
  out.push_back(type);
  put16(out, static_cast<std::uint16_t>(length / 4 - 1));
}

// Both builders call this before writing anything, because the wire fields are narrower than the
// C++ ones. The report count has five bits in the header, and cumulative loss is a signed 24-bit
// number, so it must lie between -8388608 and 8388607.
void check_blocks(const std::vector<ReportBlock>& blocks) {
  if (blocks.size() > max_report_blocks) throw Error("more than 31 report blocks");
  for (const ReportBlock& b : blocks)
    if (b.cumulative_lost < -(1 << 23) || b.cumulative_lost >= (1 << 23))
      throw Error("cumulative loss outside 24 bits");
}

void put_blocks(Bytes& out, const std::vector<ReportBlock>& blocks) {
  for (const ReportBlock& b : blocks) {
    put32(out, b.ssrc);
    // Fraction and count share one word. The mask drops the sign extension of a negative count,
    // which would otherwise overwrite the fraction: fraction 0x40 with a loss of -1 gives
    // 0x40ffffff.
    put32(out, static_cast<std::uint32_t>(b.fraction_lost) << 24 |
                   (static_cast<std::uint32_t>(b.cumulative_lost) & 0x00ffffff));
    put32(out, b.highest_sequence);
    put32(out, b.jitter);
    put32(out, b.last_sr);
    put32(out, b.delay_since_last_sr);
  }
}

std::vector<ReportBlock> get_blocks(std::span<const std::uint8_t> body, std::size_t at,
                                    std::size_t count) {
  // The first test keeps the subtraction from wrapping below zero. With 50 bytes left, 50 / 24
  // allows two blocks, and a count of 3 is refused.
  if (body.size() < at || (body.size() - at) / report_block_size < count)
    throw Error("report blocks past the end");
  std::vector<ReportBlock> blocks(count);
  for (ReportBlock& b : blocks) {
    b.ssrc = get32(body, at);
    // For 0x40ffffff the fraction is 0x40; the low bits 0xffffff become 0x7fffff after the XOR,
    // and subtracting 0x800000 gives -1.
    const std::uint32_t loss = get32(body, at + 4);
    b.fraction_lost = static_cast<std::uint8_t>(loss >> 24);
    // Sign-extend the 24-bit count.
    b.cumulative_lost = static_cast<std::int32_t>((loss & 0x00ffffff) ^ 0x00800000) - 0x00800000;
    b.highest_sequence = get32(body, at + 8);
    b.jitter = get32(body, at + 12);
    b.last_sr = get32(body, at + 16);
    b.delay_since_last_sr = get32(body, at + 20);
    at += report_block_size;
  }
  return blocks;
}

// Appends a whole SDES packet with one chunk. The item's length is a single byte, hence the upper
// limit on the CNAME.
void put_sdes(Bytes& out, std::uint32_t ssrc, std::string_view cname) {
  if (cname.empty() || cname.size() > max_cname) throw Error("cname is not 1 to 255 bytes");
  // SSRC, the CNAME item, the item list's closing zero, then zeros up to a word boundary.
  const std::size_t chunk = (4 + 2 + cname.size() + 1 + 3) / 4 * 4;
  // A 5-byte name needs 12 bytes and gets no padding; a 6-byte one needs 13 and grows to 16. The
  // extra 4 is the RTCP header.
  put_rtcp_header(out, 1, rtcp_sdes, 4 + chunk);
  const std::size_t start = out.size();
  put32(out, ssrc);
  out.push_back(sdes_cname);
  out.push_back(static_cast<std::uint8_t>(cname.size()));
  out.insert(out.end(), cname.begin(), cname.end());
  out.resize(start + chunk, 0);
}

// The CNAME that the chunks of an SDES body give for `ssrc`.
std::optional<std::string> find_cname(std::span<const std::uint8_t> body, std::size_t chunks,
                                      std::uint32_t ssrc) {
  std::optional<std::string> found;
  std::size_t at = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    // `at` never exceeds the body size at this point, because the end of each pass checks it, so
    // the subtraction can't wrap.
    if (body.size() - at < 4) throw Error("sdes chunk past the end");
    const std::uint32_t source = get32(body, at);
    at += 4;
    while (true) {
      if (at >= body.size()) throw Error("sdes chunk without its end");
      const std::uint8_t type = body[at++];
      if (type == 0) break;
      if (at >= body.size()) throw Error("sdes item past the end");
      const std::size_t length = body[at++];
      if (body.size() - at < length) throw Error("sdes item past the end");
      if (type == sdes_cname && source == ssrc && !found)
        found = std::string(body.begin() + static_cast<std::ptrdiff_t>(at),
                            body.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
    // Offsets count from the start of the body, which itself lies on a word boundary of the
    // packet: 13 becomes 16, and 12 stays 12.
    at = (at + 3) / 4 * 4;  // the next chunk starts on a word boundary
    if (at > body.size()) throw Error("sdes chunk past the end");
  }
  return found;
}

}  // namespace

// Writes the fixed header only, with no padding, extension or CSRC list. A payload type over 127
// would spill into the marker bit that shares its byte.
Bytes build_rtp(const RtpHeader& h, std::span<const std::uint8_t> payload) {
  if (h.payload_type > 127) throw Error("payload type over 127");
  Bytes out;
  out.reserve(rtp_header_size + payload.size());
  out.push_back(version_bits);
  out.push_back(static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | h.payload_type));
  put16(out, h.sequence);
  put32(out, h.timestamp);
  put32(out, h.ssrc);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The payload in the result is a view into `p`, so the caller's buffer must outlive it. CSRCs are
// copied.
RtpPacket parse_rtp(std::span<const std::uint8_t> p) {
  if (p.size() < rtp_header_size) throw Error("rtp packet shorter than its header");
  if ((p[0] >> 6) != 2) throw Error("rtp version is not 2");
  const bool padding = (p[0] & 0x20) != 0;
  const bool extension = (p[0] & 0x10) != 0;
  const std::size_t csrc_count = p[0] & 0x0f;
  RtpPacket out;
  out.header.marker = (p[1] & 0x80) != 0;
  out.header.payload_type = p[1] & 0x7f;
  out.header.sequence = get16(p, 2);
  out.header.timestamp = get32(p, 4);
  out.header.ssrc = get32(p, 8);
  std::size_t at = rtp_header_size;
  if ((p.size() - at) / 4 < csrc_count) throw Error("csrc count past the end");
  for (std::size_t i = 0; i < csrc_count; ++i, at += 4) out.csrcs.push_back(get32(p, at));
  if (extension) {
    if (p.size() - at < 4) throw Error("extension header past the end");
    // The length counts the words after the extension's four-byte header, so zero is valid. The
    // content is skipped.
    const std::size_t words = get16(p, at + 2);
    at += 4;
    if ((p.size() - at) / 4 < words) throw Error("extension length past the end");
    at += 4 * words;
  }
  std::size_t end = p.size();
  if (padding) {
    // The last byte counts the padding, itself included.
    const std::size_t count = p[p.size() - 1];
    if (count == 0) throw Error("padding count of zero");
    if (count > end - at) throw Error("padding longer than the packet");
    end -= count;
  }
  out.payload = p.subspan(at, end - at);
  return out;
}

// Tells RTCP from RTP by the second byte alone. The range equals RTP payload types 64 to 95 with
// the marker bit set, so such RTP packets would be taken for RTCP.
bool is_rtcp(std::span<const std::uint8_t> packet) noexcept {
  return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223;
}

Bytes build_compound(const SenderReport& r, std::string_view cname) {
  check_blocks(r.reports);
  Bytes out;
  // The size covers the header and SSRC (8 bytes), the sender info and the blocks. One block makes
  // 52 bytes, sent as a length field of 12.
  put_rtcp_header(out, static_cast<std::uint8_t>(r.reports.size()), rtcp_sr,
                  8 + sender_info_size + report_block_size * r.reports.size());
  put32(out, r.ssrc);
  put32(out, static_cast<std::uint32_t>(r.ntp_time >> 32));
  put32(out, static_cast<std::uint32_t>(r.ntp_time));
  put32(out, r.rtp_time);
  put32(out, r.packet_count);
  put32(out, r.octet_count);
  put_blocks(out, r.reports);
  put_sdes(out, r.ssrc, cname);
  return out;
}

Bytes build_compound(const ReceiverReport& r, std::string_view cname) {
  check_blocks(r.reports);
  Bytes out;
  put_rtcp_header(out, static_cast<std::uint8_t>(r.reports.size()), rtcp_rr,
                  8 + report_block_size * r.reports.size());
  put32(out, r.ssrc);
  put_blocks(out, r.reports);
  put_sdes(out, r.ssrc, cname);
  return out;
}

// Only the first packet is read as a report; later reports and unknown types are stepped over
// after their header checks. Exactly one of `sender` and `receiver` is set on return.
RtcpCompound parse_compound(std::span<const std::uint8_t> packet) {
  RtcpCompound out;
  std::optional<std::uint32_t> reporter;
  std::size_t at = 0;
  while (at < packet.size()) {
    if (packet.size() - at < 4) throw Error("rtcp header past the end");
    const std::span<const std::uint8_t> rest = packet.subspan(at);
    if ((rest[0] >> 6) != 2) throw Error("rtcp version is not 2");
    const std::size_t count = rest[0] & 0x1f;
    const std::uint8_t type = rest[1];
    // The field counts words minus one, so the size is at least 4 and the loop always advances.
    const std::size_t size = (static_cast<std::size_t>(get16(rest, 2)) + 1) * 4;
    if (size > rest.size()) throw Error("rtcp length past the end");
    std::size_t end = size;
    if ((rest[0] & 0x20) != 0) {
      const std::size_t pad = rest[size - 1];
      if (pad == 0) throw Error("padding count of zero");
      if (pad > size - 4) throw Error("padding longer than the packet");
      end -= pad;
    }
    const std::span<const std::uint8_t> body = rest.subspan(4, end - 4);
    if (at == 0 && type != rtcp_sr && type != rtcp_rr)
      throw Error("compound packet does not start with a report");
    if (at == 0 && type == rtcp_sr) {
      if (body.size() < 4 + sender_info_size) throw Error("sender report past the end");
      SenderReport sr;
      sr.ssrc = get32(body, 0);
      sr.ntp_time = static_cast<std::uint64_t>(get32(body, 4)) << 32 | get32(body, 8);
      sr.rtp_time = get32(body, 12);
      sr.packet_count = get32(body, 16);
      sr.octet_count = get32(body, 20);
      sr.reports = get_blocks(body, 4 + sender_info_size, count);
      reporter = sr.ssrc;
      out.sender = std::move(sr);
    } else if (at == 0) {
      if (body.size() < 4) throw Error("receiver report past the end");
      ReceiverReport rr;
      rr.ssrc = get32(body, 0);
      rr.reports = get_blocks(body, 4, count);
      reporter = rr.ssrc;
      out.receiver = std::move(rr);
    } else if (type == rtcp_sdes) {
      // `reporter` has a value here, since the first packet either set it or threw. CNAMEs of
      // other sources are ignored.
      auto cname = find_cname(body, count, *reporter);
      if (cname && !out.cname) out.cname = std::move(cname);
    }
    at += size;
  }
  if (!reporter) throw Error("empty rtcp packet");
  return out;
}

// Seconds between sending a report and its block coming back, less the time the peer held it. The
// block's times are in units of 1/65536 second.
std::optional<double> round_trip_time(const ReportBlock& block, std::uint64_t arrival_ntp) {
  if (block.last_sr == 0) return std::nullopt;
  // Keeps the middle 32 bits of the NTP time, the same form as `last_sr`.
  const auto arrival = static_cast<std::uint32_t>(arrival_ntp >> 16);
  // Modulo 2^32, so that the seconds' wrap every 18 hours changes nothing; a difference of half
  // the range or more is an arrival before the report was sent.
  const std::uint32_t since = arrival - block.last_sr;
  // With arrival 0x00050000, last_sr 0x00020000 and a delay of 0x00010000, `since` is 0x00030000
  // and the result is 2.0 seconds. A delay longer than `since` would wrap to a huge value, so it
  // gives no result.
  if (since >= 0x80000000u || since < block.delay_since_last_sr) return std::nullopt;
  return static_cast<double>(since - block.delay_since_last_sr) / 65536.0;
}

}  // namespace rtc
