#include "core/calls/engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/calls/engine/json_forms.h"
#include "test_call.h"

namespace corvane::calls::engine {
namespace {

using test::Link;
using test::Side;

TEST(SoftClip, LeavesTheNormalRangeAndBendsTheRestBelowOne) {
  struct Case {
    float in;
    float out;
  };
  const std::vector<Case> cases = {
      {0.0f, 0.0f},       {0.5f, 0.5f},         {-0.8f, -0.8f}, {0.8f, 0.8f},   {0.9f, 0.8924234f},
      {1.0f, 0.9523188f}, {-1.0f, -0.9523188f}, {3.0f, 1.0f},   {-3.0f, -1.0f}, {1000.0f, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(soft_clip(c.in), c.out) << "soft_clip(" << c.in << ")";
  }
  // Large inputs reach exactly ±1 in single precision, never beyond.
  EXPECT_EQ(soft_clip(3.0f), 1.0f);
  EXPECT_EQ(soft_clip(-3.0f), -1.0f);
  // Continuous at the knee: just above it the curve has barely moved.
  EXPECT_NEAR(soft_clip(std::nextafter(0.8f, 1.0f)), 0.8f, 1e-6f);
}

TEST(ShortKey, TheFirstThreeBytesInLowerCaseHex) {
  PeerKey key{};
  key[0] = 0xab;
  key[1] = 0x0c;
  key[2] = 0xf0;
  key[3] = 0xff;
  EXPECT_EQ(short_key(key), "ab0cf0");
}

// A calls B: A's tone reaches B's speakers and B's reaches A's; a second AddPeer changes
// nothing; B, told to wait, answers A's offer; muting A sends silence until A unmutes.
TEST(TwoEngines, ToneTravelsBothWaysAndMuteSendsSilence) {
  Side a(test::key_of(0x10), 3);
  Side b(test::key_of(0x20), 5);
  a.play(440);
  b.play(660);
  Link link(a, b);
  link.call();
  // The second AddPeer would make a second offer and make A expect sender 99 from B, so that
  // none of B's frames would pass; the first one wins.
  a.send(AddPeer{b.key, true, 99});
  ASSERT_TRUE(link.connected());

  const auto offers = a.of(EventKind::local_description, b.key);
  ASSERT_EQ(offers.size(), 1u) << "one offer for two AddPeer";
  EXPECT_EQ(parse_description(offers[0].json).type, ::rtc::SdpType::offer);
  const auto answers = b.of(EventKind::local_description, a.key);
  ASSERT_EQ(answers.size(), 1u) << "B waits for the offer and only answers";
  EXPECT_EQ(parse_description(answers[0].json).type, ::rtc::SdpType::answer);

  EXPECT_TRUE(link.wait([&] { return b.hears(440); })) << "A's tone at B";
  EXPECT_TRUE(link.wait([&] { return a.hears(660); })) << "B's tone at A";

  a.send(Mute{true});
  EXPECT_TRUE(link.wait([&] { return b.hears_silence(); })) << "muted A sends silence";
  EXPECT_TRUE(link.wait([&] { return a.hears(660); })) << "B is not muted";
  a.send(Mute{false});
  EXPECT_TRUE(link.wait([&] { return b.hears(440); })) << "unmuted A is heard again";

  EXPECT_EQ(a.count(EventKind::microphone_silent, PeerKey{}), 0u);
  EXPECT_EQ(b.count(EventKind::peer_closed, a.key), 0u);
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST(Start, TheEngineRunsOnAThreadOfItsOwn) {
  Side a(test::key_of(0x10), 3);
  // The thread names itself once it runs.
  EXPECT_TRUE(test::wait_until([] {
    const auto names = thread_names();
    return std::find(names.begin(), names.end(), "corvane-call") != names.end();
  }));
}

// RemovePeer closes the connection (the other device learns it from the transport) and says
// nothing to signalling, which asked for it.
TEST(TwoEngines, RemovePeerClosesTheConnection) {
  Side a(test::key_of(0x10), 3);
  Side b(test::key_of(0x20), 5);
  Link link(a, b);
  link.call();
  ASSERT_TRUE(link.connected());

  a.send(RemovePeer{b.key});
  EXPECT_TRUE(link.wait([&] { return b.count(EventKind::peer_closed, a.key) == 1; }));
  EXPECT_EQ(a.count(EventKind::peer_closed, b.key), 0u);
}

// Dropping the handle shuts the engine down: its connections close, so the other device sees
// the peer closed, and the audio thread is told to stop.
TEST(TwoEngines, DroppingTheHandleClosesThePeersAndStopsTheAudio) {
  Side a(test::key_of(0x10), 3);
  Side b(test::key_of(0x20), 5);
  Link link(a, b);
  link.call();
  ASSERT_TRUE(link.connected());
  ASSERT_FALSE(a.audio_stopped());

  a.stop_engine();
  EXPECT_TRUE(link.wait([&] { return b.count(EventKind::peer_closed, a.key) == 1; }));
  EXPECT_TRUE(link.wait([&] { return a.audio_stopped() && a.engine_ended(); }));
}

}  // namespace
}  // namespace corvane::calls::engine
