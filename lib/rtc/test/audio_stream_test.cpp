#include "audio_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc::detail {
namespace {

using namespace std::chrono_literals;

crypto::dtls::SrtpKeys keys() {
  crypto::dtls::SrtpKeys k;
  k.profile = crypto::dtls::SrtpProfile::aead_aes_128_gcm;
  k.client_key = crypto::Secret(Bytes(16, 0x11));
  k.client_salt = crypto::Secret(Bytes(12, 0x22));
  k.server_key = crypto::Secret(Bytes(16, 0x33));
  k.server_salt = crypto::Secret(Bytes(12, 0x44));
  return k;
}

Bytes frame(std::size_t i) { return Bytes(30 + i % 7, static_cast<std::uint8_t>(i)); }

// The two ends of one keyed connection: the DTLS client and the server.
struct Ends {
  AudioStream client{keys(), true, 0xc1c1c1c1, "client"};
  AudioStream server{keys(), false, 0x5e5e5e5e, "server"};
};

TEST(RtcAudioStream, FramesArriveAsConsecutivePackets) {
  Ends e;
  std::vector<AudioStream::Packet> got;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto datagrams = e.client.packetize(frame(i), i == 2 ? 10ms : 20ms, 111, {});
    ASSERT_EQ(datagrams.size(), 1u);
    const auto packet = e.server.receive_rtp(datagrams[0], 111, 111);
    ASSERT_TRUE(packet);
    got.push_back(*packet);
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(got[i].header.marker, i == 0);
    EXPECT_EQ(got[i].header.ssrc, 0xc1c1c1c1);
    EXPECT_EQ(got[i].header.payload_type, 111);
    EXPECT_EQ(got[i].header.sequence, static_cast<std::uint16_t>(got[0].header.sequence + i));
    EXPECT_EQ(got[i].payload, frame(i));
  }
  // Each timestamp is the previous one plus the previous frame's duration.
  EXPECT_EQ(got[1].header.timestamp - got[0].header.timestamp, 960u);
  EXPECT_EQ(got[3].header.timestamp - got[2].header.timestamp, 480u);
  EXPECT_EQ(got[4].header.timestamp - got[3].header.timestamp, 960u);
}

// Keys are per direction: what a side sends is not taken back by itself, and only the
// first source of the peer and the negotiated payload types are heard.
TEST(RtcAudioStream, DropsWhatIsNotTheRemoteTrack) {
  Ends e;
  const auto own = e.client.packetize(frame(0), 20ms, 111, {});
  EXPECT_FALSE(e.client.receive_rtp(own[0], 111, 111)) << "own keys";
  EXPECT_TRUE(e.server.receive_rtp(own[0], 111, 111));
  EXPECT_FALSE(e.server.receive_rtp(e.client.packetize(frame(1), 20ms, 96, {})[0], 111, 109))
      << "unknown payload type";
  EXPECT_TRUE(e.server.receive_rtp(e.client.packetize(frame(2), 20ms, 109, {})[0], 111, 109));
  AudioStream intruder(keys(), true, 0x01020304, "intruder");
  EXPECT_FALSE(e.server.receive_rtp(intruder.packetize(frame(3), 20ms, 111, {})[0], 111, 111))
      << "a second source";
  EXPECT_FALSE(e.server.receive_rtp(own[0], 111, 111)) << "replayed";
}

// Sender report one way, the receiver's block on it back: the sender has a round-trip time.
TEST(RtcAudioStream, ReportsGiveARoundTripTime) {
  Ends e;
  EXPECT_FALSE(e.client.round_trip_time());
  for (std::size_t i = 0; i < 10; ++i)
    ASSERT_TRUE(e.server.receive_rtp(e.client.packetize(frame(i), 20ms, 111, {})[0], 111, 111));
  const auto sender_report = e.client.report();
  ASSERT_TRUE(sender_report);
  e.server.receive_rtcp(*sender_report);
  const auto receiver_report = e.server.report();
  ASSERT_TRUE(receiver_report);
  e.client.receive_rtcp(*receiver_report);
  ASSERT_TRUE(e.client.round_trip_time());
  EXPECT_GE(*e.client.round_trip_time(), 0.0);
  EXPECT_LT(*e.client.round_trip_time(), 30.0);
  // The server sent nothing, so nobody could measure its round trip.
  e.server.receive_rtcp(*e.client.report());
  EXPECT_FALSE(e.server.round_trip_time());
}

}  // namespace
}  // namespace rtc::detail
