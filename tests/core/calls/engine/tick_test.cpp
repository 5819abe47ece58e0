// The engine's once-a-second housekeeping (ICE restarts and the drop of devices away for a
// minute) on its own clock, which the test moves by hand, and the round-trip reading's
// arithmetic.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/calls/engine/json_forms.h"
#include "core/calls/engine/state.h"
#include "test_call.h"

namespace corvane::calls::engine {
namespace {

using namespace std::chrono_literals;
using test::Side;

TEST(RoundTrip, WholeMillisecondsHalfAwayFromZeroWithinU32) {
  struct Case {
    std::optional<double> seconds;
    std::optional<std::uint32_t> ms;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {0.0, std::nullopt},
      {-0.01, std::nullopt},
      {0.0004, 0},
      {0.0005, 1},
      {0.0125, 13},
      {0.0124999, 12},
      {1.5, 1500},
      {4294967.295, 4294967295u},
      {1e12, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_trip_ms(c.seconds), c.ms)
        << "seconds " << (c.seconds ? std::to_string(*c.seconds) : "none");
  }
}

// Stops a transport's thread on the next packet it receives, as a machine that froze would:
// nothing more leaves it, not even its reports, until it is thawed.
class Freezer {
 public:
  void arm() {
    std::lock_guard lock(m_);
    armed_ = true;
  }
  bool frozen() {
    std::lock_guard lock(m_);
    return frozen_;
  }
  void thaw() {
    std::lock_guard lock(m_);
    armed_ = false;
    frozen_ = false;
    cv_.notify_all();
  }
  void on_packet() {
    std::unique_lock lock(m_);
    if (!armed_) return;
    armed_ = false;
    frozen_ = true;
    cv_.wait_for(lock, 3 * test::deadline, [&] { return !frozen_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool frozen_ = false;
};

// A remote device without an engine: a bare connection on the test's own transport thread
// that answers the engine's offers and can be frozen.
struct Remote {
  Remote(::rtc::Context& context, Freezer& freezer, PeerKey key) : key(key) {
    ::rtc::Configuration config;
    config.local_addresses = {"127.0.0.1"};
    ::rtc::Handlers h;
    h.local_candidate = [this](const ::rtc::CandidateInit& c) {
      std::lock_guard lock(m);
      outbox.push_back(c);
    };
    h.remote_packet = [this, &freezer](const ::rtc::RtpHeader&, std::span<const std::uint8_t>) {
      ++packets;
      freezer.on_packet();
    };
    pc = std::make_unique<::rtc::PeerConnection>(context, std::move(config), std::move(h),
                                                 ::rtc::LocalTrack{"remote", "remote", 0x1234});
  }

  const PeerKey key;
  std::unique_ptr<::rtc::PeerConnection> pc;
  std::mutex m;
  std::deque<::rtc::CandidateInit> outbox;
  std::vector<::rtc::CandidateInit> early;  // the engine's, before its description
  std::atomic<std::size_t> packets{0};      // the engine's media that reached this device
};

// One engine and two frozen-to-be remote devices on either side of its own key.
class QuietPeers : public ::testing::Test {
 protected:
  ~QuietPeers() override {
    freezer.thaw();
    low.pc->close();
    high.pc->close();
  }

  // Signalling between the engine and the remotes, until the remotes freeze.
  void step() {
    for (const EngineEvent& e : a.collect()) {
      Remote* r = e.key == low.key ? &low : e.key == high.key ? &high : nullptr;
      if (!r || relaying_stopped) continue;
      try {
        if (e.kind == EventKind::local_description) {
          r->pc->set_remote_description(parse_description(e.json));
          r->pc->set_local_description(r->pc->create_answer());
          a.send(RemoteDescription{r->key, description_json(*r->pc->local_description())});
          for (const ::rtc::CandidateInit& c : r->early) r->pc->add_remote_candidate(c);
          r->early.clear();
        } else if (e.kind == EventKind::local_candidate) {
          // A candidate may overtake its description; it waits as the engine's would.
          const ::rtc::CandidateInit c = parse_candidate(e.json);
          if (c.candidate.empty()) continue;
          if (r->pc->remote_description())
            r->pc->add_remote_candidate(c);
          else
            r->early.push_back(c);
        }
      } catch (const std::exception& ex) {
        ADD_FAILURE() << ex.what();
      }
    }
    if (relaying_stopped) return;
    for (Remote* r : {&low, &high}) {
      std::deque<::rtc::CandidateInit> out;
      {
        std::lock_guard lock(r->m);
        out.swap(r->outbox);
      }
      for (const ::rtc::CandidateInit& c : out) a.send(RemoteCandidate{r->key, candidate_json(c)});
    }
  }
  bool wait(const std::function<bool()>& done) {
    return test::wait_until(done, [this] { step(); });
  }
  std::size_t offers(const Remote& r) { return a.count(EventKind::local_description, r.key); }
  std::string last_ufrag(const Remote& r) {
    const auto d = a.of(EventKind::local_description, r.key);
    return d.empty() ? "" : ice_ufrag(parse_description(d.back().json).sdp).value_or("");
  }

  test::ManualClock clock;
  ::rtc::Context remote_context;
  Freezer freezer;
  Remote low{remote_context, freezer, test::key_of(0x10)};
  Remote high{remote_context, freezer, test::key_of(0x90)};
  Side a{test::key_of(0x50), 1, clock.function()};
  bool relaying_stopped = false;
};

// The side with the smaller key restarts ICE towards a device that went quiet: housekeeping
// 2 s after the loss and then 5 s after each restart, SignallingRestored at once unless a
// restart came within the last second. The other side never restarts. A minute after the
// loss the device is dropped with PeerClosed.
TEST_F(QuietPeers, TheSmallerKeyRestartsAndAMinuteAwayDrops) {
  a.send(AddPeer{low.key, true, 0});
  a.send(AddPeer{high.key, true, 0});
  ASSERT_TRUE(wait([&] {
    return a.count(EventKind::peer_connected, low.key) == 1 &&
           a.count(EventKind::peer_connected, high.key) == 1;
  }));
  ASSERT_EQ(offers(low), 1u);
  ASSERT_EQ(offers(high), 1u);
  const std::string first_ufrag = last_ufrag(high);

  // Both remotes share the thread that freezes; from here on the engine is on its own (and the
  // test must not call into a frozen connection).
  relaying_stopped = true;
  freezer.arm();
  ASSERT_TRUE(wait([&] { return freezer.frozen(); }));
  ASSERT_TRUE(wait([&] {
    return a.count(EventKind::peer_disconnected, low.key) == 1 &&
           a.count(EventKind::peer_disconnected, high.key) == 1;
  }));

  clock.advance(2s);
  ASSERT_TRUE(wait([&] { return offers(high) == 2; })) << "housekeeping, 2 s after the loss";
  EXPECT_EQ(parse_description(a.of(EventKind::local_description, high.key).back().json).type,
            ::rtc::SdpType::offer);
  EXPECT_NE(last_ufrag(high), first_ufrag) << "a restart offer has fresh ICE credentials";

  // Within the same second of that restart, SignallingRestored does nothing...
  a.send(SignallingRestored{});
  const PeerKey marker = test::key_of(0xe0);
  a.send(AddPeer{marker, true, 0});
  ASSERT_TRUE(wait([&] { return a.count(EventKind::local_description, marker) == 1; }));
  EXPECT_EQ(offers(high), 2u) << "SignallingRestored within a second of a restart";
  a.send(RemovePeer{marker});
  // ...a second later it restarts at once.
  clock.advance(1s);
  a.send(SignallingRestored{});
  ASSERT_TRUE(wait([&] { return offers(high) == 3; })) << "SignallingRestored";

  // Housekeeping leaves 5 s after the last restart.
  clock.advance(5s);
  ASSERT_TRUE(wait([&] { return offers(high) == 4; })) << "housekeeping, 5 s after a restart";

  // A minute after the loss, both are dropped; the device with the smaller key was never
  // restarted from here.
  clock.advance(52s);
  ASSERT_TRUE(wait([&] {
    return a.count(EventKind::peer_closed, low.key) == 1 &&
           a.count(EventKind::peer_closed, high.key) == 1;
  }));
  EXPECT_EQ(offers(low), 1u);
  EXPECT_EQ(offers(high), 4u);
  EXPECT_EQ(a.count(EventKind::peer_disconnected, low.key), 1u);
  EXPECT_EQ(a.count(EventKind::peer_disconnected, high.key), 1u);
}

// The path to a device breaks (its machine froze, as when a network goes away under it) and
// comes back: the restart offer this side makes while the device is away, delivered once it is
// back, brings the call back on fresh ICE credentials, and media flows on the new path.
TEST_F(QuietPeers, TheRestartOfferMadeDuringAnOutageBringsTheCallBack) {
  a.send(AddPeer{high.key, true, 0});
  ASSERT_TRUE(wait([&] { return a.count(EventKind::peer_connected, high.key) == 1; }));
  const std::string first_ufrag = last_ufrag(high);

  relaying_stopped = true;
  freezer.arm();
  ASSERT_TRUE(wait([&] { return freezer.frozen(); }));
  ASSERT_TRUE(wait([&] { return a.count(EventKind::peer_disconnected, high.key) == 1; }));
  clock.advance(2s);
  ASSERT_TRUE(wait([&] { return offers(high) == 2; })) << "no restart offer during the outage";
  const std::string restart_ufrag = last_ufrag(high);
  ASSERT_NE(restart_ufrag, first_ufrag);

  // The device is back. What signalling would have delivered meanwhile arrives now: the
  // restart offer and the candidates gathered for it.
  freezer.thaw();
  const std::size_t restart_at = [&] {
    for (std::size_t i = a.events.size(); i-- > 0;)
      if (a.events[i].kind == EventKind::local_description && a.events[i].key == high.key) return i;
    return a.events.size();
  }();
  ASSERT_LT(restart_at, a.events.size());
  high.pc->set_remote_description(parse_description(a.events[restart_at].json));
  high.pc->set_local_description(high.pc->create_answer());
  a.send(RemoteDescription{high.key, description_json(*high.pc->local_description())});
  for (std::size_t i = restart_at + 1; i < a.events.size(); ++i) {
    const EngineEvent& e = a.events[i];
    if (e.kind != EventKind::local_candidate || e.key != high.key) continue;
    const ::rtc::CandidateInit c = parse_candidate(e.json);
    if (!c.candidate.empty()) high.pc->add_remote_candidate(c);
  }
  relaying_stopped = false;

  // Connected again after the restart offer, on the restart's credentials.
  ASSERT_TRUE(wait([&] {
    for (std::size_t i = restart_at + 1; i < a.events.size(); ++i)
      if (a.events[i].kind == EventKind::peer_connected && a.events[i].key == high.key)
        return high.pc->connection_state() == ::rtc::PeerConnectionState::connected;
    return false;
  })) << "the call didn't come back after the restart";
  EXPECT_EQ(ice_ufrag(high.pc->remote_description()->sdp).value_or(""), restart_ufrag);
  const std::size_t before = high.packets;
  EXPECT_TRUE(wait([&] { return high.packets > before + 10; })) << "no media after the restart";
  EXPECT_EQ(a.count(EventKind::peer_closed, high.key), 0u);
}

}  // namespace
}  // namespace corvane::calls::engine
