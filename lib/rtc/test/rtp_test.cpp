/*
 * Exercises RTP packets by building and parsing them back, then by parsing hand-written packets
 * with the optional parts that the builder is not asked to write: CSRCs, a header extension and
 * padding. Malformed packets must be refused with a specific message. The last test checks how the
 * second byte separates RTCP from RTP when both arrive on one transport. The tests share no state.
 */
#include "rtc/rtp.h"

#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace rtc {
namespace {

using test::error_of;
using test::from_hex;

TEST(RtcRtp, HeadersReadBack) {
  // The fields are marker, payload type, sequence, timestamp and SSRC; the values include zeros,
  // maxima and lone top bits, where a wrong shift or a sign extension would show.
  const RtpHeader headers[] = {
      {false, 0, 0, 0, 0},
      {true, 111, 65535, 4294967295u, 0x12345678},
      {false, 127, 1, 960, 0xffffffff},
      {true, 96, 0x8000, 0x80000000u, 1},
  };
  for (const RtpHeader& h : headers) {
    for (std::size_t size : {0u, 1u, 160u}) {
      SCOPED_TRACE("pt " + std::to_string(h.payload_type) + " payload " + std::to_string(size));
      Bytes payload(size);
      // No two positions share a byte value, as the size stays below 256, so a payload shifted by
      // even one byte compares unequal.
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i ^ 0x5a);
      const Bytes packet = build_rtp(h, payload);
      ASSERT_EQ(packet.size(), rtp_header_size + size);
      EXPECT_EQ(packet[0], 0x80);  // version 2, nothing else
      const RtpPacket parsed = parse_rtp(packet);
      EXPECT_EQ(parsed.header, h);
      EXPECT_TRUE(parsed.csrcs.empty());
      EXPECT_EQ(Bytes(parsed.payload.begin(), parsed.payload.end()), payload);
    }
  }
  // The payload type has 7 bits; 128 would spill into the marker bit that shares its byte.
  EXPECT_EQ(error_of([] { build_rtp({false, 128, 0, 0, 0}, {}); }), "payload type over 127");
}

// What other senders add before and after the payload is stepped over exactly.
TEST(RtcRtp, CsrcsExtensionAndPaddingSkipped) {
  // Every case: marker, payload type 111, sequence 0x0102, timestamp 3, SSRC 0xaabbccdd.
  struct Case {
    const char* name;
    std::string hex;
    std::size_t csrcs;
    std::string payload;
  };
  // The first byte tells the cases apart: 82 means version 2 with two CSRCs, 90 an extension, a0
  // padding, and b1 both of those plus one CSRC. The second byte, ef, is the marker bit 80 over
  // payload type 6f, 111. An extension's length counts the words after its own 4-byte header, so
  // bede0000 is valid and empty. The last padding byte counts itself, so 000003 is three bytes.
  const Case cases[] = {
      {"two csrcs", "82ef 0102 00000003 aabbccdd 11111111 22222222 c0ffee", 2, "c0ffee"},
      {"one-word extension", "90ef 0102 00000003 aabbccdd bede0001 10ff0000 c0ffee", 0, "c0ffee"},
      {"empty extension", "90ef 0102 00000003 aabbccdd bede0000 c0ffee", 0, "c0ffee"},
      {"padding of three", "a0ef 0102 00000003 aabbccdd c0ffee 000003", 0, "c0ffee"},
      {"padding is the whole rest", "a0ef 0102 00000003 aabbccdd 000003", 0, ""},
      {"all three", "b1ef 0102 00000003 aabbccdd 33333333 bede0001 10ff0000 c0ffee 01", 1,
       "c0ffee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packet = from_hex(c.hex);
    const RtpPacket parsed = parse_rtp(packet);
    EXPECT_EQ(parsed.header, (RtpHeader{true, 111, 0x0102, 3, 0xaabbccdd}));
    EXPECT_EQ(parsed.csrcs.size(), c.csrcs);
    EXPECT_EQ(Bytes(parsed.payload.begin(), parsed.payload.end()), from_hex(c.payload));
  }
  EXPECT_EQ(parse_rtp(from_hex("82ef 0102 00000003 aabbccdd 11111111 22222222")).csrcs,
            (std::vector<std::uint32_t>{0x11111111, 0x22222222}));
}

TEST(RtcRtp, MalformedPacketsRefused) {
  struct Case {
    const char* name;
    std::string hex;
    const char* error;
  };
  // Padding may not reach back past the payload. With bede0001 10ff0002 the extension uses up the
  // packet, so a count of 2 has nothing to remove. On the bare header the 01 is really the last
  // byte of the SSRC.
  const Case cases[] = {
      {"empty", "", "rtp packet shorter than its header"},
      {"eleven bytes", "806f 0102 00000003 aabbcc", "rtp packet shorter than its header"},
      {"version 1", "406f 0102 00000003 aabbccdd", "rtp version is not 2"},
      {"version 3", "c06f 0102 00000003 aabbccdd", "rtp version is not 2"},
      {"fifteen csrcs, none there", "8f6f 0102 00000003 aabbccdd", "csrc count past the end"},
      {"one csrc cut short", "816f 0102 00000003 aabbccdd 111111", "csrc count past the end"},
      {"extension flag, no extension", "906f 0102 00000003 aabbccdd",
       "extension header past the end"},
      {"extension header cut short", "906f 0102 00000003 aabbccdd bede00",
       "extension header past the end"},
      {"extension longer than the packet", "906f 0102 00000003 aabbccdd bede0002 10ff0000",
       "extension length past the end"},
      {"padding count of zero", "a06f 0102 00000003 aabbccdd c0ffee 00", "padding count of zero"},
      {"padding longer than the payload", "a06f 0102 00000003 aabbccdd c0ff05",
       "padding longer than the packet"},
      {"padding reaching into the extension", "b06f 0102 00000003 aabbccdd bede0001 10ff0002",
       "padding longer than the packet"},
      {"padding flag on a bare header", "a06f 0102 00000003 aabbcc01",
       "padding longer than the packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packet = from_hex(c.hex);
    EXPECT_EQ(error_of([&] { parse_rtp(packet); }), c.error);
  }
}

TEST(RtcRtp, RtcpTellsItselfApartOnOneTransport) {
  struct Case {
    std::string hex;
    bool rtcp;
  };
  // The second byte decides, and the cases sit on both sides of the upper edge: df is RTCP, e0 is
  // not. Payload type 111 reads as 6f, or as ef with the marker set, and both must stay RTP. A
  // single byte is too short to tell and counts as not RTCP.
  const Case cases[] = {
      {"80c8", true},  {"80c9", true},  {"80df", true},  {"80e0", false},
      {"80bf", false}, {"806f", false}, {"80ef", false}, {"80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(is_rtcp(from_hex(c.hex)), c.rtcp);
  }
}

}  // namespace
}  // namespace rtc
