/*
 * Seals RTP and RTCP packets with an outbound SrtpSession and opens them with an inbound one that
 * holds the same key and salt. The first three tests repeat their checks for both profiles and
 * build new sessions for each, so no replay state carries over. Within a test the order of calls
 * matters, because accepting a packet changes what the receiving session will take next. The last
 * test covers the errors thrown for bad key, salt and packet sizes.
 */
#include "srtp_session.h"

#include <gtest/gtest.h>

#include <string>

#include "rtc/rtp.h"
#include "support.h"

namespace rtc::detail {
namespace {

using crypto::dtls::SrtpProfile;
using Direction = SrtpSession::Direction;
using test::error_of;

struct ProfileCase {
  const char* name;
  SrtpProfile profile;
  // Salt length in bytes that the session demands for this profile; RefusesWrongKeysAndSizes
  // passes each profile the other one's length.
  std::size_t salt;
  std::size_t rtp_tag;  // what protecting an RTP packet adds
};

const ProfileCase profiles[] = {
    {"aes-gcm", SrtpProfile::aead_aes_128_gcm, 12, 16},
    {"aes-cm-sha1-80", SrtpProfile::aes128_cm_sha1_80, 14, 10},
};

// Gives a reproducible pattern that wraps modulo 256: seed 1 yields 1, 8, 15 and so on. Different
// seeds give different keys, and no byte value repeats within 256 bytes.
Bytes filled(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return b;
}

Bytes rtp(std::uint16_t sequence, std::size_t payload = 40) {
  return build_rtp({false, 111, sequence, 960u * sequence, 0x11223344}, filled(payload, 3));
}

Bytes receiver_report() { return build_compound(ReceiverReport{0x11223344, {}}, "cname"); }

// A sending and a receiving end keyed alike, as the two sides of a handshake are.
struct Pair {
  explicit Pair(const ProfileCase& c, std::uint8_t seed = 1)
      : key(filled(16, seed)),
        salt(filled(c.salt, seed + 100)),
        out(c.profile, key, salt, Direction::outbound),
        in(c.profile, key, salt, Direction::inbound) {}
  // Must stay declared before the sessions: members are initialised in declaration order, and both
  // sessions are built from these bytes.
  Bytes key, salt;
  SrtpSession out, in;
};

TEST(RtcSrtp, ProtectedPacketsComeBackWhole) {
  for (const ProfileCase& c : profiles) {
    SCOPED_TRACE(c.name);
    Pair p(c);
    // Going from 65535 to 0 wraps the 16-bit sequence number. SRTP counts such wraps in a rollover
    // counter that is never sent, so both ends must advance it alike or the last packet fails to
    // authenticate.
    for (std::uint16_t seq : {1, 2, 3, 65535, 0}) {
      const Bytes plain = rtp(seq);
      const Bytes sealed = p.out.protect_rtp(plain);
      EXPECT_EQ(sealed.size(), plain.size() + c.rtp_tag);
      EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 12),
                Bytes(plain.begin(), plain.begin() + 12))
          << "the header stays in the clear";
      // The packet is a 12-byte header plus 40 payload bytes, so 12 to 52 is the encrypted payload
      // without the tag that follows it.
      EXPECT_NE(Bytes(sealed.begin() + 12, sealed.begin() + 52),
                Bytes(plain.begin() + 12, plain.end()));
      EXPECT_EQ(p.in.unprotect_rtp(sealed), plain);
    }
    // The same report is sealed three times and accepted each time, since SRTCP gives each sealed
    // packet its own index and a repeated plaintext is therefore no replay.
    for (int i = 0; i < 3; ++i) {
      const Bytes plain = receiver_report();
      const auto sealed = p.out.protect_rtcp(plain);
      EXPECT_GT(sealed.size(), plain.size());
      EXPECT_EQ(p.in.unprotect_rtcp(sealed), plain);
    }
  }
}

// What an attacker or a broken network makes of a packet never reaches the caller.
TEST(RtcSrtp, DamagedReplayedAndForeignPacketsAreDropped) {
  for (const ProfileCase& c : profiles) {
    SCOPED_TRACE(c.name);
    Pair p(c);
    Pair other(c, 9);
    const Bytes sealed = p.out.protect_rtp(rtp(10));
    // One flipped bit each in the clear but authenticated header, in the first payload byte and in
    // the last byte of the tag.
    for (std::size_t at : {std::size_t{1}, std::size_t{12}, sealed.size() - 1}) {
      Bytes damaged = sealed;
      damaged[at] ^= 0x01;
      EXPECT_FALSE(p.in.unprotect_rtp(damaged)) << "byte " << at;
    }
    EXPECT_FALSE(p.in.unprotect_rtp(Bytes(sealed.begin(), sealed.end() - 1))) << "cut short";
    EXPECT_FALSE(other.in.unprotect_rtp(sealed)) << "another key";
    // The intact packet must still pass after the failed attempts, which shows that a rejected
    // packet does not mark its sequence number as seen.
    ASSERT_TRUE(p.in.unprotect_rtp(sealed));
    EXPECT_FALSE(p.in.unprotect_rtp(sealed)) << "replayed";

    const Bytes report = p.out.protect_rtcp(receiver_report());
    Bytes damaged = report;
    // Byte 10 lies behind the first 8 bytes, which SRTCP leaves in the clear, so this flip hits
    // encrypted data.
    damaged[10] ^= 0x80;
    EXPECT_FALSE(p.in.unprotect_rtcp(damaged));
    EXPECT_FALSE(other.in.unprotect_rtcp(report));
    ASSERT_TRUE(p.in.unprotect_rtcp(report));
    EXPECT_FALSE(p.in.unprotect_rtcp(report)) << "replayed";

    // Sizes just outside the limits: one byte less than the 12-byte RTP header, one more than
    // max_datagram, and one less than the 8-byte start of an RTCP packet.
    EXPECT_FALSE(p.in.unprotect_rtp(Bytes(11, 0x80)));
    EXPECT_FALSE(p.in.unprotect_rtp(Bytes(max_datagram + 1, 0x80)));
    EXPECT_FALSE(p.in.unprotect_rtcp(Bytes(7, 0x80)));
  }
}

// The network reorders; within the replay window a late packet is still good.
TEST(RtcSrtp, LatePacketsWithinTheWindowAreTaken) {
  for (const ProfileCase& c : profiles) {
    SCOPED_TRACE(c.name);
    Pair p(c);
    std::vector<Bytes> sealed;
    // Index i holds sequence 100 + i, so after 399 is accepted, sealed[5] is 105 and arrives 294
    // behind. Taking it must not move the window back, as 398 is checked afterwards.
    for (std::uint16_t seq = 100; seq < 400; ++seq) sealed.push_back(p.out.protect_rtp(rtp(seq)));
    ASSERT_TRUE(p.in.unprotect_rtp(sealed[299]));
    EXPECT_EQ(p.in.unprotect_rtp(sealed[5]), rtp(105));
    EXPECT_EQ(p.in.unprotect_rtp(sealed[298]), rtp(398));
  }
}

TEST(RtcSrtp, RefusesWrongKeysAndSizes) {
  const Bytes key(16, 1);
  EXPECT_EQ(error_of([&] {
              SrtpSession(SrtpProfile::aead_aes_128_gcm, key, Bytes(14, 1), Direction::inbound);
            }),
            "srtp: wrong key or salt length");
  EXPECT_EQ(error_of([&] {
              SrtpSession(SrtpProfile::aes128_cm_sha1_80, key, Bytes(12, 1), Direction::inbound);
            }),
            "srtp: wrong key or salt length");
  // The salt length is right here, so only the 32-byte key can cause the error.
  EXPECT_EQ(error_of([&] {
              SrtpSession(SrtpProfile::aes128_cm_sha1_80, Bytes(32, 1), Bytes(14, 1),
                          Direction::outbound);
            }),
            "srtp: wrong key or salt length");
  Pair p(profiles[0]);
  EXPECT_EQ(error_of([&] { p.out.protect_rtp(Bytes(11, 0x80)); }),
            "srtp: packet size out of range");
  // A plaintext of exactly max_datagram is refused as well, since sealing would add another 16
  // bytes to it.
  EXPECT_EQ(error_of([&] { p.out.protect_rtp(Bytes(max_datagram, 0x80)); }),
            "srtp: packet size out of range");
}

}  // namespace
}  // namespace rtc::detail
