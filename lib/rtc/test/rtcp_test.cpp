/*
 * Exercises RTCP compound packets in both directions: reports are built, parsed back and compared,
 * and hand-written bytes are parsed to pin the layout and the errors for malformed input. Reports
 * that cannot be written must be refused by the builder as well. The helper block() fills in
 * plausible report blocks, so a test names just the source and the loss it cares about. The last
 * test works out the round-trip time from a report block and a 64-bit NTP arrival time. The tests
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "rtc/rtp.h"
#include "support.h"

namespace rtc {
namespace {

using test::error_of;
using test::from_hex;

// The other fields are fixed and differ from one another, so two fields swapped on the way through
// the packet would show up in a comparison. The hex in OtherPacketsSteppedOver spells out these
// same values and has to change with them.
ReportBlock block(std::uint32_t ssrc, std::int32_t lost) {
  return {ssrc, 0x40, lost, 0x0001fffe, 1234, 0xb7052000, 0x00054000};
}

TEST(RtcRtcp, CompoundReportsReadBack) {
  struct Case {
    const char* name;
    std::optional<SenderReport> sender;
    std::optional<ReceiverReport> receiver;
    std::string cname;
  };
  SenderReport full{0x01020304, 0xe8f1a2b3c4d5e6f7, 48000, 100, 16000, {}};
  // With 31 blocks the losses run from -15 to 15, so a full report carries negative, zero and
  // positive values of the signed 24-bit field.
  for (std::uint32_t i = 0; i < max_report_blocks; ++i)
    full.reports.push_back(block(i, static_cast<std::int32_t>(i) - 15));
  // The CNAME lengths 1, 2, 3 and 4 end at different offsets within a 32-bit word, which exercises
  // each amount of padding after the SDES item.
  const Case cases[] = {
      {"sender report without blocks", SenderReport{7, 1, 2, 3, 4, {}}, std::nullopt, "a"},
      {"sender report, one block", SenderReport{7, 1, 2, 3, 4, {block(9, 0)}}, std::nullopt, "ab"},
      {"sender report, 31 blocks", full, std::nullopt, "abc"},
      {"receiver report, largest loss", std::nullopt, ReceiverReport{8, {block(9, (1 << 23) - 1)}},
       "abcd"},
      {"receiver report, smallest loss", std::nullopt, ReceiverReport{8, {block(9, -(1 << 23))}},
       std::string(max_cname, 'c')},
      {"receiver report, loss of -1", std::nullopt, ReceiverReport{8, {block(9, -1)}},
       "{d6c1a6b2-2ad8-4a9a-8f4e-1f5c0f6c9a11}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one of the two optionals must be set in a case: with neither, the second branch
    // would dereference an empty receiver.
    const Bytes packet =
        c.sender ? build_compound(*c.sender, c.cname) : build_compound(*c.receiver, c.cname);
    EXPECT_EQ(packet.size() % 4, 0u);
    EXPECT_TRUE(is_rtcp(packet));
    const RtcpCompound parsed = parse_compound(packet);
    // Comparing the optionals themselves also checks that the kind of report that was not written
    // is reported as absent.
    EXPECT_EQ(parsed.sender, c.sender);
    EXPECT_EQ(parsed.receiver, c.receiver);
    EXPECT_EQ(parsed.cname, c.cname);
  }
}

// The exact bytes of a small compound packet, so that the layout is the one peers read.
TEST(RtcRtcp, SenderReportBytes) {
  const SenderReport sr{0x11223344, 0x0102030405060708, 0x0a0b0c0d, 5, 6, {}};
  // The length field counts 32-bit words minus one: the sender report has 28 bytes, 7 words, hence
  // 0006. The CNAME item 0102 6162 ends exactly on a word boundary, so a whole word of zeros
  // follows to end the chunk.
  EXPECT_EQ(build_compound(sr, "ab"),
            from_hex("80c8 0006 11223344 01020304 05060708 0a0b0c0d 00000005 00000006"
                     "81ca 0003 11223344 0102 6162 00000000"));
}

// A peer's compound packet with a feedback packet, an SDES that names another source first
// and a BYE: the report's own CNAME is found, the rest stepped over.
TEST(RtcRtcp, OtherPacketsSteppedOver) {
  // In the report block, 40 is the fraction lost and fffffe the 24-bit loss, which must be
  // sign-extended to -2. The first SDES chunk belongs to source 9 and carries "xxx", so taking the
  // first CNAME found would give the wrong answer.
  const Bytes packet = from_hex(
      "81c9 0007 00000008 00000009 40fffffe 0001fffe 000004d2 b7052000 00054000"  // RR
      "81cd 0002 00000008 00000009"                                               // NACK
      "82ca 0006 00000009 0103 787878 00 0000 00000008 0102 6f6b 00000000"        // SDES
      "81cb 0001 00000008");                                                      // BYE
  const RtcpCompound parsed = parse_compound(packet);
  // ASSERT rather than EXPECT, since the lines below dereference the report and index its first
  // block.
  ASSERT_TRUE(parsed.receiver);
  EXPECT_EQ(parsed.receiver->ssrc, 8u);
  ASSERT_EQ(parsed.receiver->reports.size(), 1u);
  EXPECT_EQ(parsed.receiver->reports[0], block(9, -2));
  EXPECT_EQ(parsed.cname, "ok");
  EXPECT_FALSE(parsed.sender);
}

TEST(RtcRtcp, MalformedCompoundsRefused) {
  struct Case {
    const char* name;
    std::string hex;
    const char* error;
  };
  // A valid first packet in front lets the cases that start with it fail on the second packet
  // alone.
  const std::string rr = "80c9 0001 00000008";  // a receiver report without blocks
  // Most cases break a single rule so that the expected message is the one reached. In "padding
  // eats the block", the length covers 32 bytes and the padding takes 4, leaving 20 after the
  // header and SSRC where a block needs 24.
  const Case cases[] = {
      {"empty", "", "empty rtcp packet"},
      {"three bytes", "80c9 00", "rtcp header past the end"},
      {"version 1", "40c9 0001 00000008", "rtcp version is not 2"},
      {"length past the end", "80c9 0002 00000008", "rtcp length past the end"},
      {"starts with an SDES", "81ca 0002 00000008 0100 0000",
       "compound packet does not start with a report"},
      {"starts with a BYE", "81cb 0001 00000008", "compound packet does not start with a report"},
      {"block count past the end", "81c9 0001 00000008", "report blocks past the end"},
      {"sender info cut short", "80c8 0002 00000008 00000000", "sender report past the end"},
      {"receiver report without its SSRC", "80c9 0000", "receiver report past the end"},
      {"padding count of zero", "a0c9 0001 00000000", "padding count of zero"},
      {"padding longer than the packet", "a0c9 0001 00000009", "padding longer than the packet"},
      {"padding eats the block",
       "a1c9 0007 00000008 00000009 40fffffe 0001fffe 000004d2 "
       "b7052000 00000004",
       "report blocks past the end"},
      {"second packet's header cut short", rr + "81ca", "rtcp header past the end"},
      {"second packet not version 2", rr + "41ca 0000", "rtcp version is not 2"},
      {"sdes chunk without its SSRC", rr + "81ca 0000", "sdes chunk past the end"},
      {"sdes item length past the end", rr + "81ca 0002 00000008 01ff 6162",
       "sdes item past the end"},
      {"sdes item without its length", rr + "81ca 0001 00000008", "sdes chunk without its end"},
      {"sdes chunk without its end", rr + "81ca 0002 00000008 0102 6162",
       "sdes chunk without its end"},
      {"sdes claims two chunks, holds one", rr + "82ca 0002 00000008 0100 0000",
       "sdes chunk past the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packet = from_hex(c.hex);
    // The message is compared in full, so rewording an error in the parser means changing it here
    // too.
    EXPECT_EQ(error_of([&] { parse_compound(packet); }), c.error);
  }
}

TEST(RtcRtcp, BuildRefusesWhatCannotBeWritten) {
  ReceiverReport rr{1, {}};
  rr.reports.assign(max_report_blocks + 1, block(2, 0));
  EXPECT_EQ(error_of([&] { build_compound(rr, "a"); }), "more than 31 report blocks");
  // A signed 24-bit field holds -8388608 to 8388607; this value and the next one tried lie one
  // step outside either end.
  rr.reports = {block(2, 1 << 23)};
  EXPECT_EQ(error_of([&] { build_compound(rr, "a"); }), "cumulative loss outside 24 bits");
  rr.reports = {block(2, -(1 << 23) - 1)};
  EXPECT_EQ(error_of([&] { build_compound(rr, "a"); }), "cumulative loss outside 24 bits");
  // The bad block has to go first, or the loss error could hide the CNAME error expected below.
  rr.reports.clear();
  EXPECT_EQ(error_of([&] { build_compound(rr, ""); }), "cname is not 1 to 255 bytes");
  EXPECT_EQ(error_of([&] { build_compound(rr, std::string(256, 'c')); }),
            "cname is not 1 to 255 bytes");
}

TEST(RtcRtcp, RoundTripTime) {
  struct Case {
    const char* name;
    std::uint32_t arrival;  // middle 32 bits of the arrival's NTP time
    std::uint32_t lsr, dlsr;
    std::optional<double> seconds;
  };
  // Times are 16.16 fixed point, so 0x00010000 is one second, and the subtraction wraps at 32
  // bits. Across the wrap, 0x00010000 - 0xffff0000 gives 0x00020000, 2 s, less a delay of 0.5 s is
  // 1.5 s. A delay of 12 s against 11.375 s elapsed would be negative and gives no value, as does
  // a last_sr of zero.
  const Case cases[] = {
      // RFC 3550's worked example: 46864.500 - 46853.125 - 5.250 = 6.125 s.
      {"the worked example", 0xb7108000, 0xb7052000, 0x00054000, 6.125},
      {"answered at once", 0xb7108000, 0xb7108000, 0, 0.0},
      {"across the wrap of the seconds", 0x00010000, 0xffff0000, 0x00008000, 1.5},
      {"no sender report yet", 0xb7108000, 0, 0x00054000, std::nullopt},
      {"delay longer than the time since", 0xb7108000, 0xb7052000, 0x000c0000, std::nullopt},
      {"arrival before the report was sent", 0xb7052000, 0xb7108000, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportBlock b = block(1, 0);
    b.last_sr = c.lsr;
    b.delay_since_last_sr = c.dlsr;
    // The outer 16 bits on each side must not matter.
    const std::uint64_t ntp = 0xabcd000000000000ull | std::uint64_t{c.arrival} << 16 | 0x9876;
    // Exact comparison of doubles works here because the expected values are sums of powers of
    // two.
    EXPECT_EQ(round_trip_time(b, ntp), c.seconds);
  }
}

}  // namespace
}  // namespace rtc
