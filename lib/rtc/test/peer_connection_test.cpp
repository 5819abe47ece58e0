/*
 * Runs pairs of real peer connections against each other in one process, over loopback or a local
 * TURN server, and checks what they report. `Side` records the callbacks under a mutex, as they
 * arrive on a context's thread while the test thread reads. `Call` owns both sides, hands
 * descriptions over directly and carries candidates each time it polls. A typical test negotiates,
 * waits until both sides are connected, streams numbered frames and compares the recorded packets
 * or states. Frames are computed from their index, so the receiving end can be checked without
 * storing what was sent.
 */
#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "turn_server.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using test::error_of;

// Long enough for a loaded machine; the tests wait for conditions, never for time.
constexpr auto deadline = 90s;

// Owns its bytes, because the handler is given the payload only as a span.
struct Received {
  RtpHeader header;
  Bytes payload;
};

// One side of a call as the engine drives it: what the connection's handlers reported,
// and the candidates it found, waiting to be carried to the other side.
struct Side {
  explicit Side(std::string name) : name(std::move(name)) {}

  std::string name;
  std::unique_ptr<PeerConnection> pc;
  std::uint32_t ssrc = 0;

  // Guards the fields below it. The handlers lock it on the context thread and the tests through
  // `locked`; it is mutable so that const readers can lock too.
  mutable std::mutex m;
  std::deque<CandidateInit> outbox;             // found here, not yet carried over
  std::vector<CandidateInit> local_candidates;  // all found here, in order
  std::vector<PeerConnectionState> states;
  std::vector<IceConnectionState> ice_states;
  std::vector<IceGatheringState> gathering;
  std::vector<Received> packets;
  // Asked for inside the `connected` callback, which shows that the pair is known by the time that
  // state is reported.
  std::optional<SelectedPair> pair_when_connected;
  bool freeze = false;  // the next packet stops this side's context thread until `thaw`
  // True while the packet handler stands in its wait, so a test can tell a side that did stop from
  // one where `freeze` is only armed.
  bool frozen = false;
  std::condition_variable thawed;

  // Clears the condition before waking the waiting handler. It doesn't disarm a `freeze` that no
  // packet has triggered yet.
  void thaw() {
    std::lock_guard lock(m);
    frozen = false;
    thawed.notify_all();
  }

  // The lambdas capture `this`, so a side must neither move nor go away while its connection
  // lives.
  Handlers handlers() {
    Handlers h;
    h.local_candidate = [this](const CandidateInit& c) {
      std::lock_guard lock(m);
      outbox.push_back(c);
      local_candidates.push_back(c);
    };
    h.ice_connection_state = [this](IceConnectionState s) {
      std::lock_guard lock(m);
      ice_states.push_back(s);
    };
    h.ice_gathering_state = [this](IceGatheringState s) {
      std::lock_guard lock(m);
      gathering.push_back(s);
    };
    h.connection_state = [this](PeerConnectionState s) {
      // A handler may call back into its connection.
      std::optional<SelectedPair> pair;
      // Called before `m` is taken, so that none of our locks is held while the connection's code
      // runs. `pc` is already assigned here, since a connection gets this far only after
      // negotiating through it.
      if (s == PeerConnectionState::connected) pair = pc->selected_pair();
      std::lock_guard lock(m);
      states.push_back(s);
      if (pair) pair_when_connected = pair;
    };
    h.remote_packet = [this](const RtpHeader& header, std::span<const std::uint8_t> payload) {
      std::unique_lock lock(m);
      packets.push_back({header, Bytes(payload.begin(), payload.end())});
      if (freeze) {
        // Holds up the whole context thread, as a machine that stopped would.
        freeze = false;
        frozen = true;
        // Waiting releases `m`, so the test can still read this side and `thaw` can get in. The
        // deadline lets the thread go on even if no thaw comes.
        thawed.wait_for(lock, deadline, [&] { return !frozen; });
      }
    };
    return h;
  }

  // The result is returned by value and may be used after the lock is gone. `f` must not call
  // `locked`, `packet_count` or `reached` on the same side: the mutex isn't recursive.
  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lock(m);
    return f();
  }

  std::size_t packet_count() const {
    return locked([&] { return packets.size(); });
  }
  // Searches the whole history, so a state counts even if the connection has since left it.
  bool reached(PeerConnectionState s) const {
    return locked([&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
};

// Naming the address keeps the tests independent of the machine's other network interfaces.
Configuration loopback() {
  Configuration c;
  c.local_addresses = {"127.0.0.1"};
  return c;
}

// Length and content both follow from the index: frame 0 is 20 bytes counting up from 0, frame 1
// is 21 bytes counting up from 31. Lengths repeat after 40 frames but the first byte only after
// 256, so a lost or swapped frame shows.
Bytes frame(std::size_t i) {
  Bytes b(20 + i % 40);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i * 31 + k);
  return b;
}

std::string ufrag_of(const DescriptionInit& d) { return read_sdp(d.sdp, d.type).ice_ufrag; }

// Two connections on loopback with the engine's signalling between them: descriptions are
// handed over at once, candidates through queues, held until the remote description is set.
class Call {
 public:
  explicit Call(bool shared_context, Configuration a_config = loopback(),
                Configuration b_config = loopback())
      : context_a_(std::make_unique<Context>()),
        context_b_(shared_context ? nullptr : std::make_unique<Context>()) {
    // Fixed and different, so that `expect_stream` can tell whose packets arrived.
    a.ssrc = 0x0a0a0a0a;
    b.ssrc = 0x0b0b0b0b;
    a.pc = std::make_unique<PeerConnection>(*context_a_, std::move(a_config), a.handlers(),
                                            LocalTrack{"corvane-call", "corvane-audio", a.ssrc});
    b.pc = std::make_unique<PeerConnection>(context_b_ ? *context_b_ : *context_a_,
                                            std::move(b_config), b.handlers(),
                                            LocalTrack{"corvane-call", "corvane-audio", b.ssrc});
  }
  // The contexts are declared after the sides and would be destroyed before them. The connections
  // run on those contexts, so they are released here, while both still exist.
  ~Call() {
    a.pc.reset();
    b.pc.reset();
  }

  Side a{"a"};
  Side b{"b"};

  // Offer from `from`, answer from the other; the answer may be altered on its way.
  DescriptionInit negotiate(Side& from, Side& to, bool restart = false,
                            const std::function<void(DescriptionInit&)>& alter_offer = {},
                            const std::function<void(DescriptionInit&)>& alter_answer = {}) {
    DescriptionInit offer = from.pc->create_offer(restart);
    from.pc->set_local_description(offer);
    // The alteration is made to a copy, after the original was set locally. A connection refuses a
    // local description it didn't make, and the caller gets the unaltered offer back.
    DescriptionInit sent_offer = offer;
    if (alter_offer) alter_offer(sent_offer);
    to.pc->set_remote_description(sent_offer);
    DescriptionInit answer = to.pc->create_answer();
    to.pc->set_local_description(answer);
    // Already set on the answering side, so a change here reaches only the offerer.
    if (alter_answer) alter_answer(answer);
    from.pc->set_remote_description(answer);
    return offer;
  }

  // Carries the candidates found so far to the other side.
  void pump() {
    carry(a, b);
    carry(b, a);
  }

  // Pumps until `done` holds; false when the deadline passed first.
  bool wait(const std::function<bool()>& done, const std::function<void()>& each = {}) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      pump();
      // Runs once per round, before the check and about every 20 ms, which is what paces the
      // frames in `stream`.
      if (each) each();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // Checks once more, so that a condition met during the last sleep still counts.
    return done();
  }

  // Looks at the present state and the latest callback rather than the history, so after a drop it
  // holds only once both sides are connected again. The two mutexes are taken one after the other,
  // never together.
  bool both_connected() {
    return wait([&] {
      // The handlers have heard it too, not only the state changed.
      return a.pc->connection_state() == PeerConnectionState::connected &&
             b.pc->connection_state() == PeerConnectionState::connected && a.locked([&] {
               return !a.states.empty() && a.states.back() == PeerConnectionState::connected;
             }) &&
             b.locked([&] {
               return !b.states.empty() && b.states.back() == PeerConnectionState::connected;
             });
    });
  }

  // Sends frames 20 ms apart from `from` until `to` has `count` more packets.
  bool stream(Side& from, Side& to, std::size_t count, std::size_t& sent) {
    // Counts on from what has already arrived: with 5 packets there and a `count` of 10 the target
    // is 15. `sent` is the caller's running index, so frame numbers continue over several calls.
    // It can end up ahead of the packets received, as frames are still written while earlier ones
    // are on their way.
    const std::size_t target = to.packet_count() + count;
    return wait([&] { return to.packet_count() >= target; },
                [&] { from.pc->write_sample(frame(sent++), 20ms); });
  }

 private:
  void carry(Side& from, Side& to) {
    std::deque<CandidateInit> batch;
    {
      std::lock_guard lock(from.m);
      // Emptied under the lock but delivered without it, so the finding side's handler can queue
      // new candidates while the other connection takes these.
      batch.swap(from.outbox);
    }
    std::deque<CandidateInit> held;
    for (CandidateInit& c : batch) {
      if (!to.pc->remote_description()) {
        held.push_back(std::move(c));
        continue;
      }
      // Candidates of an older ICE generation are refused; the engine ignores that too.
      error_of([&] { to.pc->add_remote_candidate(c); });
    }
    if (held.empty()) return;
    std::lock_guard lock(from.m);
    // Goes backwards so that the old order survives ahead of anything found meanwhile. With c1 and
    // c2 held and c3 newly queued, c2 is put in front first and then c1, which gives c1, c2, c3.
    for (auto it = held.rbegin(); it != held.rend(); ++it) from.outbox.push_front(std::move(*it));
  }

  std::unique_ptr<Context> context_a_;
  // Null when the call shares one context; b's connection then runs on `context_a_`.
  std::unique_ptr<Context> context_b_;
};

// What one side got from the other's frames 0, 1, 2, ... in the order they arrived.
void expect_stream(const Side& to, std::uint32_t ssrc, std::size_t first_frame = 0) {
  to.locked([&] {
    // A failed ASSERT leaves only the lambda, which releases the lock, and the calling test goes
    // on.
    ASSERT_FALSE(to.packets.empty());
    const RtpHeader& h0 = to.packets.front().header;
    EXPECT_TRUE(h0.marker) << "the first packet is marked";
    for (std::size_t i = 0; i < to.packets.size(); ++i) {
      SCOPED_TRACE(to.name + " packet " + std::to_string(i));
      const Received& r = to.packets[i];
      EXPECT_EQ(r.header.payload_type, 111);
      EXPECT_EQ(r.header.ssrc, ssrc);
      // The first packet sets the base for sequence and timestamp, and later ones are measured
      // from it. Both wrap, so a sequence of 0 after 65535 passes. A 20 ms frame is 960 ticks of
      // the 48 kHz Opus clock, which puts packet 3 at the base plus 2880.
      EXPECT_EQ(r.header.sequence, static_cast<std::uint16_t>(h0.sequence + i));
      EXPECT_EQ(r.header.timestamp, h0.timestamp + 960u * static_cast<std::uint32_t>(i));
      if (i > 0) {
        EXPECT_FALSE(r.header.marker);
      }
      EXPECT_EQ(r.payload, frame(first_frame + i));
    }
  });
}

// The parameter chooses between one context for both connections and one for each.
class PeerConnectionTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Contexts, PeerConnectionTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "shared" : "separate"; });

TEST_P(PeerConnectionTest, ConnectsAndCarriesMediaBothWays) {
  Call call(GetParam());
  // The offer leaves the DTLS role open with `actpass`. The answerer takes `active`, so b is the
  // one to start the handshake.
  const DescriptionInit offer = call.negotiate(call.a, call.b);
  const SessionDescription sdp = read_sdp(offer.sdp, SdpType::offer);
  EXPECT_EQ(sdp.opus_payload_type, 111);
  EXPECT_EQ(sdp.setup, SetupRole::actpass);
  EXPECT_EQ(sdp.stream_id, "corvane-call");
  EXPECT_EQ(sdp.track_id, "corvane-audio");
  EXPECT_EQ(read_sdp(call.b.pc->local_description()->sdp, SdpType::answer).setup,
            SetupRole::active);
  EXPECT_EQ(call.a.pc->signaling_state(), SignalingState::stable);
  EXPECT_EQ(call.b.pc->signaling_state(), SignalingState::stable);

  ASSERT_TRUE(call.both_connected());
  for (Side* s : {&call.a, &call.b}) {
    SCOPED_TRACE(s->name);
    s->locked([&] {
      ASSERT_FALSE(s->states.empty());
      // The history begins with `connecting`, as the initial `new` isn't reported.
      EXPECT_EQ(s->states.front(), PeerConnectionState::connecting);
      EXPECT_EQ(s->states.back(), PeerConnectionState::connected);
      ASSERT_TRUE(s->pair_when_connected);
      EXPECT_EQ(s->pair_when_connected->local_type, CandidateType::host);
      EXPECT_EQ(s->pair_when_connected->remote_address, "127.0.0.1");
      EXPECT_EQ(s->gathering.back(), IceGatheringState::complete);
      // Every candidate carries the description's ufrag and media section; the last one is
      // the end marker.
      ASSERT_FALSE(s->local_candidates.empty());
      EXPECT_EQ(s->local_candidates.back().candidate, "");
      for (const CandidateInit& c : s->local_candidates) {
        EXPECT_EQ(c.sdp_mid, "0");
        EXPECT_EQ(c.sdp_mline_index, 0);
        EXPECT_TRUE(c.username_fragment);
      }
    });
  }
  // The gathered candidates show in the local description too.
  const SessionDescription local = read_sdp(call.a.pc->local_description()->sdp, SdpType::offer);
  // Read afresh from the connection: the text in `offer` is a copy and can't gain candidates.
  EXPECT_FALSE(local.candidates.empty());
  EXPECT_TRUE(local.end_of_candidates);

  // Each direction counts for itself, because `expect_stream` wants frame i in packet i of either
  // sender.
  std::size_t sent_a = 0, sent_b = 0;
  ASSERT_TRUE(call.stream(call.a, call.b, 50, sent_a));
  ASSERT_TRUE(call.stream(call.b, call.a, 50, sent_b));
  expect_stream(call.b, call.a.ssrc);
  expect_stream(call.a, call.b.ssrc);

  // Reports both ways give both sides a round-trip time.
  ASSERT_TRUE(
      call.wait([&] { return call.a.pc->round_trip_time() && call.b.pc->round_trip_time(); },
                [&] {
                  // Both sides have to send here. A round trip is measured from a side's own
                  // sender report and the block that comes back on it, so a side without media
                  // would get none.
                  call.a.pc->write_sample(frame(sent_a++), 20ms);
                  call.b.pc->write_sample(frame(sent_b++), 20ms);
                }));
  for (Side* s : {&call.a, &call.b}) {
    const double rtt = *s->pc->round_trip_time();
    EXPECT_GE(rtt, 0.0);
    EXPECT_LT(rtt, 30.0);
  }

  // Closing is quiet and final; a second close does nothing.
  const std::size_t states_before = call.a.locked([&] { return call.a.states.size(); });
  call.a.pc->close();
  call.a.pc->close();
  EXPECT_EQ(call.a.pc->connection_state(), PeerConnectionState::closed);
  EXPECT_EQ(call.a.pc->signaling_state(), SignalingState::closed);
  // A sample written after the close is dropped without an error, while `create_offer` throws.
  call.a.pc->write_sample(frame(0), 20ms);
  EXPECT_EQ(call.a.locked([&] { return call.a.states.size(); }), states_before);
  EXPECT_EQ(error_of([&] { call.a.pc->create_offer(); }), "connection closed");
  // The peer hears close_notify and closes too.
  EXPECT_TRUE(call.wait([&] { return call.b.reached(PeerConnectionState::closed); }));
}

// The fingerprint in a description is what DTLS checks: one changed digit, in either
// direction, and the call never connects nor delivers a packet.
TEST(PeerConnection, TamperedFingerprintNeverConnects) {
  const auto tamper = [](DescriptionInit& d) {
    const std::size_t at = d.sdp.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 22 characters long, so this is the first digit of the fingerprint.
    char& digit = d.sdp[at + 22];
    // An A becomes a B and another digit an A. It stays a hex digit, so the description still
    // parses and the mismatch comes out only in the DTLS handshake.
    digit = digit == 'A' ? 'B' : 'A';
  };
  for (const bool in_offer : {false, true}) {
    SCOPED_TRACE(in_offer ? "offer" : "answer");
    Call call(true);
    if (in_offer)
      call.negotiate(call.a, call.b, false, tamper, {});
    else
      call.negotiate(call.a, call.b, false, {}, tamper);
    // The side holding the wrong fingerprint finds out.
    Side& checker = in_offer ? call.b : call.a;
    std::size_t sent = 0;
    EXPECT_TRUE(
        call.wait([&] { return checker.pc->connection_state() == PeerConnectionState::failed; },
                  [&] {
                    // Both sides keep writing during the wait. Without that, the check for zero
                    // packets below would prove nothing.
                    call.a.pc->write_sample(frame(sent), 20ms);
                    call.b.pc->write_sample(frame(sent++), 20ms);
                  }));
    // `reached` covers the whole history, so even a short spell of `connected` on either side
    // fails the test.
    for (Side* s : {&call.a, &call.b}) {
      EXPECT_FALSE(s->reached(PeerConnectionState::connected)) << s->name;
      EXPECT_EQ(s->packet_count(), 0u) << s->name;
    }
  }
}

// An ICE restart, made by either side, keeps the call going with new credentials.
TEST(PeerConnection, IceRestartKeepsMediaFlowing) {
  for (const bool by_answerer : {false, true}) {
    SCOPED_TRACE(by_answerer ? "restart by the answerer" : "restart by the offerer");
    Call call(false);
    const DescriptionInit first = call.negotiate(call.a, call.b);
    ASSERT_TRUE(call.both_connected());
    std::size_t sent = 0;
    ASSERT_TRUE(call.stream(call.a, call.b, 10, sent));

    Side& restarter = by_answerer ? call.b : call.a;
    Side& other = by_answerer ? call.a : call.b;
    const std::string old_ufrag = ufrag_of(*restarter.pc->local_description());
    // Marks where the restart begins in the history, so that the states of the first connection
    // can be cut off below.
    const std::size_t ice_before = restarter.locked([&] { return restarter.ice_states.size(); });
    // The answerer took `active` in the first handshake, so a restart offer from b has to say
    // `active` and one from a `passive`, where a first offer says `actpass`.
    const DescriptionInit restart = call.negotiate(restarter, other, true);
    EXPECT_NE(ufrag_of(restart), old_ufrag);
    EXPECT_NE(ufrag_of(*other.pc->local_description()), ufrag_of(first));
    // The DTLS roles stay as they were.
    EXPECT_EQ(read_sdp(restart.sdp, SdpType::offer).setup,
              by_answerer ? SetupRole::active : SetupRole::passive);
    // Starts without waiting for the restarted connection, while the second stream begins only
    // after both sides report `connected`. `sent` simply runs on through all of them.
    ASSERT_TRUE(call.stream(call.a, call.b, 50, sent));
    ASSERT_TRUE(call.both_connected());
    ASSERT_TRUE(call.stream(call.a, call.b, 20, sent));
    // ICE did check the path anew.
    restarter.locked([&] {
      const std::vector<IceConnectionState> after(restarter.ice_states.begin() + ice_before,
                                                  restarter.ice_states.end());
      // The search for `connected` starts at this position, so one reported before the new check
      // doesn't count. If `checking` is missing, both expectations fail.
      const auto checking = std::find(after.begin(), after.end(), IceConnectionState::checking);
      EXPECT_NE(checking, after.end());
      EXPECT_NE(std::find(checking, after.end(), IceConnectionState::connected), after.end());
    });
    // Candidates of the old generation are refused now.
    const CandidateInit stale{"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "0", 0,
                              old_ufrag, std::nullopt};
    // `old_ufrag` was the restarter's, so the other side has to refuse it: its remote description
    // now holds the new one.
    EXPECT_EQ(error_of([&] { other.pc->add_remote_candidate(stale); }),
              "candidate of another username fragment");
  }
}

// A peer that goes quiet without closing (its machine stopped) is disconnected on the other
// side, and connected again when it comes back.
TEST(PeerConnection, QuietPeerIsDisconnectedUntilItComesBack) {
  // Each side needs its own context here. The freeze blocks b's context thread, and on a shared
  // one a would stand still too and could not notice the silence.
  Call call(false);
  call.negotiate(call.a, call.b);
  ASSERT_TRUE(call.both_connected());
  std::size_t sent_a = 0, sent_b = 0;
  ASSERT_TRUE(call.stream(call.a, call.b, 5, sent_a));

  // Only arms the freeze. b stops at the next packet it receives, so a has to go on sending.
  call.b.locked([&] { call.b.freeze = true; });
  // While b stands still, only a is touched.
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!call.a.reached(PeerConnectionState::disconnected) &&
         std::chrono::steady_clock::now() < until) {
    call.a.pc->write_sample(frame(sent_a++), 20ms);
    std::this_thread::sleep_for(20ms);
  }
  // Shows that a lost the connection while b really stood still, and not after its wait had run
  // out.
  EXPECT_TRUE(call.b.locked([&] { return call.b.frozen; }));
  EXPECT_EQ(call.a.pc->ice_connection_state(), IceConnectionState::disconnected);
  // Comes before the ASSERT that may leave the test, so that b's thread isn't still stopped when
  // `Call` is destroyed.
  call.b.thaw();
  ASSERT_TRUE(call.a.reached(PeerConnectionState::disconnected));

  // The state alone isn't enough for the wait below: a packet from b beyond this count must arrive
  // too, which shows that the path carries media again.
  const std::size_t before = call.a.packet_count();
  ASSERT_TRUE(call.wait(
      [&] {
        return call.a.pc->connection_state() == PeerConnectionState::connected &&
               call.a.packet_count() > before;
      },
      [&] { call.b.pc->write_sample(frame(sent_b++), 20ms); }));
  EXPECT_TRUE(call.both_connected());
  call.a.locked([&] {
    const auto& s = call.a.states;
    // The search returns its end position when it finds nothing. So the first expectation holds
    // only if `connected` came before the drop and the second only if it came after. The history
    // connecting, connected, disconnected, connected meets both.
    const auto gone = std::find(s.begin(), s.end(), PeerConnectionState::disconnected);
    ASSERT_NE(gone, s.end());
    EXPECT_NE(std::find(s.begin(), gone, PeerConnectionState::connected), gone);
    EXPECT_NE(std::find(gone, s.end(), PeerConnectionState::connected), s.end());
  });
}

TEST(PeerConnection, RelayOnlyThroughTurn) {
  test::TurnServer turn;
#ifndef TURNSERVER
  // Leaves the test at once, so the rest is compiled but not run without the server.
  GTEST_SKIP() << "coturn is not installed";
#endif
  ASSERT_TRUE(turn.ready()) << "turnserver did not start";
  Configuration config = loopback();
  // Both ends share a machine and could reach each other directly, so only the policy makes them
  // go through the relay.
  config.policy = IcePolicy::relay;
  // Only the middle URL can yield a relay candidate. The `turns` one is passed over, as the
  // transport has no use for it.
  config.ice_servers = {
      {{"stun:127.0.0.1:" + std::to_string(turn.port()),
        "turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp", "turns:127.0.0.1:5349"},
       test::TurnServer::username,
       test::TurnServer::password}};
  Call call(true, config, config);
  call.negotiate(call.a, call.b);
  ASSERT_TRUE(call.both_connected());
  std::size_t sent = 0;
  ASSERT_TRUE(call.stream(call.a, call.b, 30, sent));
  expect_stream(call.b, call.a.ssrc);
  for (Side* s : {&call.a, &call.b}) {
    SCOPED_TRACE(s->name);
    const auto pair = s->pc->selected_pair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local_type, CandidateType::relay);
    s->locked([&] {
      std::size_t relays = 0;
      for (const CandidateInit& c : s->local_candidates) {
        // The end marker has an empty candidate string and thus no type to read.
        if (c.candidate.empty()) continue;
        EXPECT_EQ(read_candidate(c.candidate).type, CandidateType::relay) << c.candidate;
        ++relays;
      }
      // Without the count, the loop would also pass for a side that found no candidates.
      EXPECT_GT(relays, 0u);
    });
  }
}

// What the network does to packets reaches the receiver as it happened: gaps where packets
// were lost, the order in which they arrived.
TEST(PeerConnection, LossAndReorderingReachTheReceiver) {
  Configuration sender = loopback();
  // The filter holds `index` and `held` by reference. They are declared before `call`, so they
  // outlive the connection that runs it.
  std::size_t index = 0;
  Bytes held;
  // Of the packets 0, 1, 2, ...: 3 and 4 lost, 7 held back until after 8.
  sender.outgoing_rtp_filter = [&](Bytes packet) -> std::vector<Bytes> {
    // The returned vector takes the place of the packet: an empty one loses it, and two entries
    // are sent in their order.
    const std::size_t i = index++;
    if (i == 3 || i == 4) return {};
    if (i == 7) {
      held = std::move(packet);
      return {};
    }
    if (i == 8) return {std::move(packet), std::move(held)};
    return {std::move(packet)};
  };
  Call call(true, sender, loopback());
  call.negotiate(call.a, call.b);
  ASSERT_TRUE(call.both_connected());
  std::size_t sent = 0;
  // The 20 arrivals cover the ten positions checked below, even though two of the frames never
  // arrive.
  ASSERT_TRUE(call.stream(call.a, call.b, 20, sent));
  // The position is the order of arrival and the value the frame number. Arrival 3 is thus frame 5
  // with sequence base + 5, and frame 8 comes ahead of 7.
  const std::vector<std::size_t> expected = {0, 1, 2, 5, 6, 8, 7, 9, 10, 11};
  call.b.locked([&] {
    ASSERT_GE(call.b.packets.size(), expected.size());
    // Packet 0 passes the filter untouched and first, so its sequence number can serve as the
    // base.
    const std::uint16_t base = call.b.packets[0].header.sequence;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      SCOPED_TRACE("arrival " + std::to_string(k));
      EXPECT_EQ(call.b.packets[k].header.sequence, static_cast<std::uint16_t>(base + expected[k]));
      EXPECT_EQ(call.b.packets[k].payload, frame(expected[k]));
    }
  });
}

// The engine's debug lines show the states as a peer connection names them.
TEST(PeerConnection, StatesHaveTheirUsualNames) {
  // Held as string views, so the comparison is by text and not by address.
  const std::pair<std::string_view, std::string_view> names[] = {
      {to_string(SignalingState::stable), "stable"},
      {to_string(SignalingState::have_local_offer), "have-local-offer"},
      {to_string(SignalingState::have_remote_offer), "have-remote-offer"},
      {to_string(SignalingState::closed), "closed"},
      {to_string(IceConnectionState::new_), "new"},
      {to_string(IceConnectionState::checking), "checking"},
      {to_string(IceConnectionState::connected), "connected"},
      {to_string(IceConnectionState::completed), "completed"},
      {to_string(IceConnectionState::disconnected), "disconnected"},
      {to_string(IceConnectionState::failed), "failed"},
      {to_string(IceConnectionState::closed), "closed"},
      {to_string(IceGatheringState::new_), "new"},
      {to_string(IceGatheringState::gathering), "gathering"},
      {to_string(IceGatheringState::complete), "complete"},
      {to_string(PeerConnectionState::new_), "new"},
      {to_string(PeerConnectionState::connecting), "connecting"},
      {to_string(PeerConnectionState::connected), "connected"},
      {to_string(PeerConnectionState::disconnected), "disconnected"},
      {to_string(PeerConnectionState::failed), "failed"},
      {to_string(PeerConnectionState::closed), "closed"},
  };
  for (const auto& [got, expected] : names) EXPECT_EQ(got, expected);
}

// The order of the calls matters, as each group relies on the state left by the one before: no
// descriptions at first, then an offer pending on a, and at last that offer set on b.
TEST(PeerConnection, RefusesWhatItCannotUse) {
  Call call(true);
  PeerConnection& a = *call.a.pc;
  PeerConnection& b = *call.b.pc;
  // Names no username fragment, so it isn't tied to one description. It is refused now for want of
  // a remote description and taken at the end.
  const CandidateInit candidate{"candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host", "0", 0,
                                std::nullopt, std::nullopt};
  EXPECT_EQ(error_of([&] { a.add_remote_candidate(candidate); }), "no remote description");
  EXPECT_EQ(error_of([&] { a.create_answer(); }), "no remote offer to answer");
  EXPECT_EQ(error_of([&] {
              a.set_local_description({SdpType::offer, "v=0\r\n"});
            }),
            "offer not made by this connection");
  EXPECT_FALSE(error_of([&] { b.set_remote_description({SdpType::offer, "v=0\r\n"}); }).empty());
  // A refused description must change nothing, or the proper offer could not be set on b further
  // down.
  EXPECT_EQ(b.signaling_state(), SignalingState::stable);
  EXPECT_FALSE(b.remote_description());

  const DescriptionInit offer = a.create_offer();
  a.set_local_description(offer);
  EXPECT_EQ(error_of([&] { a.set_remote_description(offer); }), "an offer of ours is pending");
  EXPECT_EQ(error_of([&] {
              b.set_remote_description({SdpType::answer, offer.sdp});
            }),
            "no offer of ours to answer");
  b.set_remote_description(offer);
  const std::string ufrag = ufrag_of(offer);
  struct Case {
    CandidateInit candidate;
    const char* error;
  };
  // Each entry spoils one thing about a candidate that b would otherwise take: the fragment, the
  // media section, the address, the component, the transport or the syntax.
  const Case cases[] = {
      {{candidate.candidate, "0", 0, "other", std::nullopt},
       "candidate of another username fragment"},
      {{candidate.candidate, "1", 0, ufrag, std::nullopt}, "candidate of another media section"},
      {{candidate.candidate, "0", 1, ufrag, std::nullopt}, "candidate of another media section"},
      {{"candidate:1 1 udp 1 ::1 40000 typ host", "0", 0, ufrag, std::nullopt},
       "candidate address is no IPv4 literal"},
      {{"candidate:1 1 udp 1 peer.local 40000 typ host", "0", 0, ufrag, std::nullopt},
       "candidate address is no IPv4 literal"},
      {{"candidate:1 2 udp 1 127.0.0.1 40000 typ host", "0", 0, ufrag, std::nullopt},
       "candidate of another component"},
      {{"candidate:1 1 tcp 1 127.0.0.1 40000 typ host", "0", 0, ufrag, std::nullopt},
       "candidate transport is not udp"},
      {{"garbage", "0", 0, ufrag, std::nullopt}, "not a candidate"},
      {{"candidate:1 1 udp 1 127.0.0.1 40000", "0", 0, ufrag, std::nullopt}, "malformed candidate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate.candidate);
    const std::string error = error_of([&] { b.add_remote_candidate(c.candidate); });
    // Looks for the text within the message, which may say more than that.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // The control for the table: the plain candidate is accepted, so the refusals above came from
  // the spoiled fields and not from the state of b.
  EXPECT_EQ(error_of([&] { b.add_remote_candidate(candidate); }), "");
  // b does have an offer to answer, but this text didn't come from its own `create_answer`.
  EXPECT_EQ(error_of([&] {
              b.set_local_description({SdpType::answer, offer.sdp});
            }),
            "answer not made by this connection");

  // A configuration it can't use is refused when the connection is made.
  Context context;
  const std::pair<Configuration, const char*> configs[] = {
      {{{{{"turn:127.0.0.1"}, "", ""}}, IcePolicy::all, {}, {}}, "turn server without credentials"},
      {{{{{"ftp:127.0.0.1"}, "", ""}}, IcePolicy::all, {}, {}}, "ice server url of unknown scheme"},
      {{{}, IcePolicy::all, {"::1"}, {}}, "local address is no IPv4 literal"},
  };
  for (const auto& [config, error] : configs) {
    // Makes a temporary, as only the constructor is of interest: it has to throw before any
    // description or candidate is involved.
    EXPECT_EQ(error_of([&] { PeerConnection(context, config, {}, {}); }), error);
  }
  // What it can't use but needn't refuse is passed over.
  EXPECT_EQ(
      error_of([&] {
        // Neither URL is usable, which leaves the connection without a server, and that is no
        // error: it can still work from its local address.
        PeerConnection(
            context,
            {{{{"turns:127.0.0.1", "stun:[::1]"}, "", ""}}, IcePolicy::all, {"127.0.0.1"}, {}}, {},
            {});
      }),
      "");
}

}  // namespace
}  // namespace rtc
