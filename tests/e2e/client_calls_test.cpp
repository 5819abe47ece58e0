// Calls in a direct chat, end to end: Ann, and Bob with two devices, ring, answer, decline,
// hang up and call each other at once through a real test server and their real inbox
// passes; only the call engines are fakes, so what signalling tells them can be read and what
// they would tell signalling can be made up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/client/calls/commands.h"
#include "core/client/calls/tick.h"
#include "core/client/calls/view.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/calls_devices.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using calls::CallId;
using calls::PeerKey;
using corvane::calls::engine::EventKind;
using test::call_phase;
using test::call_updates;
using Lines = std::vector<std::string>;

// Nothing happens on a device between calls: a test moves each one by hand with sync, which reads
// its inbox, or tick, which pumps its calls without reading the inbox. Commands such as start,
// answer and hangup reach the server by themselves, but what a fake engine emits goes out only
// with the next tick of its own device.
class DirectCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server and Ann's account already exist here, because the member initialisers run before
    // SetUp. Bob's devices are made below, under the reset clock.
    platform::set_clock_offset(0);
    bob = test::multi_device(server, dir.path(), "bob", 2);
    test::become_contacts(ann.client, bob[0], {&bob[1]});
    // Each side keys a direct chat by the other person's ID, so Ann's key holds Bob's ID and both
    // of Bob's devices share the key with Ann's.
    ann_chat = "d:" + bob[0].id;
    bob_chat = "d:" + ann.id;
    // The names given here are the ones the recorded commands show, as in "AddPeer(bob0, offer)".
    devices.add(ann.client, "ann");
    devices.add(bob[0], "bob0");
    devices.add(bob[1], "bob1");
  }
  // gtest runs this even after a failed ASSERT has cut a test short, so a clock moved by one test
  // doesn't leak into the next.
  void TearDown() override { platform::set_clock_offset(0); }

  // The call updates of one real inbox pass.
  Lines sync(Client& c) { return call_updates(test::sync_once(c)); }
  Lines tick(Client& c) { return call_updates(calls::pump(c)); }

  // The handle is looked up in the given client, since the note is worded from what that device
  // knows about Ann.
  std::string missed_from_ann(const Client& c) const {
    return "Missed call from @" + handle_of(c, ann.id);
  }

  // Ann calls Bob; both his devices ring.
  void ann_rings_bob() {
    calls::start(ann.client, ann_chat);
    // The update for Ann's own command comes out of her next pump. Taking it here keeps it out of
    // the lists that the tests compare later.
    ASSERT_EQ(tick(ann.client), Lines{ann_chat + " calling"});
    for (Client* b : {&bob[0], &bob[1]}) ASSERT_EQ(sync(*b), Lines{bob_chat + " ringing"});
  }

  // The order of these members matters: Ann's initialiser uses dir and server, so both must come
  // before her. Destruction runs the other way, so devices goes first, while the clients it was
  // given still exist.
  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  Registration ann = register_account(dir / "ann", server.url(), "ann", std::nullopt);
  std::vector<Client> bob;
  std::string ann_chat, bob_chat;
  test::CallDevices devices;
};

TEST_F(DirectCalls, RingAnswerTalkAndHangUp) {
  ann_rings_bob();
  EXPECT_EQ(call_phase(ann.client), "calling");
  const test::FakeEngine& started = devices.engine(ann.client);
  EXPECT_TRUE(started.ice_servers.empty()) << "the test server has no relay";
  EXPECT_FALSE(started.relay_only);
  EXPECT_EQ(started.own_key, ann.client.device_key);
  // This is a copy, because the record it comes from is gone after the hang-up, while the ID is
  // still needed to look the call up in finished.
  const CallId call = ann.client.call_state.record->call;
  // Exporting again from the same group and call ID gives the values the engine should have been
  // started with: the group's epoch and Ann's own leaf as the sender.
  const mls::CallKeyExport key =
      mls::export_call_key(ann.client.mls, ann.client.call_state.record->group, call.bytes);
  EXPECT_EQ(started.epoch, key.epoch);
  EXPECT_EQ(started.sender, key.own_leaf);
  for (const Client* b : {&bob[0], &bob[1]}) {
    ASSERT_EQ(b->call_state.rings.size(), 1u);
    EXPECT_EQ(b->call_state.rings[0].from, ann.id);
    EXPECT_EQ(b->call_state.rings[0].call, call);
  }

  calls::answer(bob[0], bob_chat);
  EXPECT_EQ(tick(bob[0]), Lines{bob_chat + " connecting"});
  EXPECT_TRUE(bob[0].call_state.rings.empty());
  EXPECT_EQ(sync(ann.client), Lines{ann_chat + " connecting"});
  // The caller makes the offer and the answering side waits for it, so the two don't both offer.
  // Reading the commands also takes them out, which is why the next check on Ann's engine doesn't
  // list this AddPeer again.
  EXPECT_EQ(devices.commands(ann.client), Lines{"AddPeer(bob0, offer)"});
  EXPECT_EQ(call_phase(ann.client), "connecting");
  // Bob's accept reaches his other device too, and that is what stops its ringing. It never
  // answered, so no engine was made for it.
  EXPECT_EQ(sync(bob[1]), Lines{bob_chat + " answered-elsewhere"});
  EXPECT_TRUE(bob[1].call_state.rings.empty());
  EXPECT_EQ(devices.engines(bob[1]).count(), 0u);

  // The engines negotiate through signals in the chat.
  devices.engine(ann.client)
      .emit(EventKind::local_description, bob[0].device_key, test::offer_json("ann"));
  // The tick sends the description as a signal, but the call stays in the same phase, so there is
  // no update to show.
  EXPECT_EQ(tick(ann.client), Lines{});
  EXPECT_EQ(sync(bob[0]), Lines{});
  EXPECT_EQ(
      devices.commands(bob[0]),
      (Lines{"AddPeer(ann, wait)", "RemoteDescription(ann, " + test::offer_json("ann") + ")"}));
  // An answer is known by its type, whatever else its text says.
  const std::string answer = R"({"type":"answer","sdp":"v=0 bob0","after":"offer"})";
  devices.engine(bob[0]).emit(EventKind::local_description, ann.client.device_key, answer);
  devices.engine(bob[0]).emit(EventKind::local_candidate, ann.client.device_key,
                              test::candidate_json("bob0"));
  // One tick sends both the answer and the candidate, and Ann's single inbox pass hands them to
  // her engine in the order they were emitted.
  tick(bob[0]);
  sync(ann.client);
  EXPECT_EQ(devices.commands(ann.client),
            (Lines{"RemoteDescription(bob0, " + answer + ")",
                   "RemoteCandidate(bob0, " + test::candidate_json("bob0") + ")"}));
  EXPECT_TRUE(ann.client.call_state.record->offered.empty());
  EXPECT_EQ(sync(bob[1]), Lines{}) << "negotiation for another device changes nothing";

  // Each side turns active on the word of its own engine, so both have to report the connection.
  devices.engine(ann.client).emit(EventKind::peer_connected, bob[0].device_key);
  devices.engine(bob[0]).emit(EventKind::peer_connected, ann.client.device_key);
  EXPECT_EQ(tick(ann.client), Lines{ann_chat + " active"});
  EXPECT_EQ(tick(bob[0]), Lines{bob_chat + " active"});
  const json::JsonValue view = calls::view(ann.client);
  const json::JsonValue& shown = *json::get(view, "call");
  EXPECT_EQ(json::get_text(shown, "state"), "active");
  EXPECT_EQ(json::to_text(*json::get(shown, "people")),
            "[\"" + handle_of(ann.client, bob[0].id) + "\"]");
  // The count covers the other side only: with Ann and Bob both in the call, it is 1.
  EXPECT_EQ(json::get_uint(shown, "connected"), 1u);

  calls::hangup(bob[0]);
  EXPECT_EQ(tick(bob[0]), Lines{bob_chat + " ended"});
  EXPECT_TRUE(devices.engine(bob[0]).dropped());
  // The seconds depend on how long the test has been running, so only the start of the note is
  // compared.
  EXPECT_TRUE(test::notes_of(bob[0], bob_chat).back().starts_with("Call, 0:"));
  EXPECT_EQ(sync(ann.client), Lines{ann_chat + " ended"});
  EXPECT_FALSE(ann.client.call_state.record);
  EXPECT_TRUE(devices.engine(ann.client).dropped());
  EXPECT_TRUE(test::notes_of(ann.client, ann_chat).back().starts_with("Call, 0:"));
  EXPECT_TRUE(ann.client.call_state.finished.contains(call));
  EXPECT_EQ(sync(bob[1]), Lines{});
  EXPECT_TRUE(test::notes_of(bob[1], bob_chat).empty()) << "no missed call where it was taken";
  for (Client* c : {&ann.client, &bob[0], &bob[1]})
    EXPECT_EQ(json::to_text(calls::view(*c)), R"({"call":null,"ongoing":[],"rings":[]})");
}

TEST_F(DirectCalls, ARingRingsForAMinuteAndAnUnansweredCallEndsAfter61Seconds) {
  ann_rings_bob();
  // The two limits have separate starting points: a ring counts from its own timestamp, and the
  // caller from when her record started.
  const std::uint64_t sent = bob[0].call_state.rings[0].ts;
  const std::uint64_t started = ann.client.call_state.record->started;

  // The clock keeps running after it is set. If a new second began before the tick, 60 would
  // already be 61 and the ring would be over.
  test::early_in_a_second();
  test::set_clock_to(sent + 60);
  EXPECT_EQ(tick(bob[0]), Lines{});
  EXPECT_EQ(bob[0].call_state.rings.size(), 1u) << "60 s still rings";
  test::early_in_a_second();
  test::set_clock_to(started + 60);
  EXPECT_EQ(tick(ann.client), Lines{});
  EXPECT_EQ(call_phase(ann.client), "calling");

  // No wait for an early moment is needed here: a second more or less past 61 is still past the
  // limit.
  test::set_clock_to(sent + 61);
  EXPECT_EQ(tick(bob[0]), Lines{bob_chat + " missed"});
  EXPECT_TRUE(bob[0].call_state.rings.empty());
  EXPECT_EQ(test::notes_of(bob[0], bob_chat), Lines{missed_from_ann(bob[0])});
  test::set_clock_to(started + 61);
  EXPECT_EQ(tick(ann.client), Lines{ann_chat + " ended"});
  EXPECT_EQ(test::notes_of(ann.client, ann_chat), Lines{"You called. No answer."});
  EXPECT_TRUE(devices.engine(ann.client).dropped());
  // With the offset gone, the ring on Bob's second device is far younger than 61 seconds, so the
  // miss below can't come from its own timeout.
  platform::set_clock_offset(0);

  // The caller's hang-up reaches the device whose ring hadn't run out yet, and only once the
  // device that missed it already.
  EXPECT_EQ(sync(bob[1]), Lines{bob_chat + " missed"});
  EXPECT_EQ(test::notes_of(bob[1], bob_chat), Lines{missed_from_ann(bob[1])});
  EXPECT_EQ(sync(bob[0]), Lines{});
  EXPECT_EQ(test::notes_of(bob[0], bob_chat).size(), 1u);
}

// A decline on one device speaks for the whole person: it ends Ann's call and clears the ring on
// Bob's other device, but only the device that declined, and Ann's, write a note.
TEST_F(DirectCalls, ADeclineEndsTheCallerSCallAndStopsTheOtherDevicesRinging) {
  ann_rings_bob();
  calls::decline(bob[0], bob_chat);
  EXPECT_EQ(tick(bob[0]), Lines{bob_chat + " declined"});
  EXPECT_EQ(test::notes_of(bob[0], bob_chat),
            Lines{"You declined a call from @" + handle_of(bob[0], ann.id)});
  EXPECT_EQ(devices.engines(bob[0]).count(), 0u);

  EXPECT_EQ(sync(ann.client), Lines{ann_chat + " declined"});
  EXPECT_FALSE(ann.client.call_state.record);
  EXPECT_TRUE(devices.engine(ann.client).dropped());
  EXPECT_EQ(test::notes_of(ann.client, ann_chat),
            Lines{"@" + handle_of(ann.client, bob[0].id) + " declined your call"});
  EXPECT_EQ(sync(bob[1]), Lines{bob_chat + " declined"});
  EXPECT_TRUE(bob[1].call_state.rings.empty());
  EXPECT_TRUE(test::notes_of(bob[1], bob_chat).empty());
  // The decline removed the ring, so a late answer on this device finds nothing to accept and is
  // refused.
  EXPECT_EQ(test::error_of([&] { calls::answer(bob[1], bob_chat); }), "nothing is ringing there");
}

TEST_F(DirectCalls, CrossedCallsLeaveTheCallWithTheSmallerId) {
  // Both calls start before either side reads its inbox, so each has an outgoing record when the
  // other's ring arrives.
  calls::start(ann.client, ann_chat);
  calls::start(bob[0], bob_chat);
  const CallId ann_call = ann.client.call_state.record->call;
  const CallId bob_call = bob[0].call_state.record->call;
  // The test doesn't choose the IDs, so either side may win. If Ann's is smaller, she keeps her
  // outgoing call and Bob's device drops its own and joins hers; otherwise the roles swap.
  const bool ann_wins = ann_call < bob_call;
  Client& winner = ann_wins ? ann.client : bob[0];
  Client& loser = ann_wins ? bob[0] : ann.client;

  test::sync_until_quiet({&ann.client, &bob[0], &bob[1]});
  const CallId kept = std::min(ann_call, bob_call);
  for (Client* c : {&winner, &loser}) {
    ASSERT_TRUE(c->call_state.record) << c->handle;
    EXPECT_EQ(c->call_state.record->call, kept) << c->handle;
    EXPECT_EQ(call_phase(*c), "connecting") << c->handle;
  }
  EXPECT_TRUE(winner.call_state.record->outgoing);
  // Nobody called answer: the losing device accepts the winner's call by itself, and the winner
  // records it as the device that accepted.
  EXPECT_TRUE(winner.call_state.record->accepted);
  EXPECT_EQ(winner.call_state.record->accepted_by, loser.device_key);
  EXPECT_FALSE(loser.call_state.record->outgoing);
  EXPECT_TRUE(loser.call_state.finished.contains(std::max(ann_call, bob_call)));
  EXPECT_EQ(devices.engines(loser).count(), 2u) << "its own call's engine, then the other's";
  EXPECT_EQ(devices.commands(winner),
            Lines{std::string("AddPeer(") + (ann_wins ? "bob0" : "ann") + ", offer)"});
  // The losing side has joined but has no peer yet. It adds one only when the winner's offer
  // arrives, and no engine has emitted a description here.
  EXPECT_TRUE(devices.commands(loser).empty());
  EXPECT_TRUE(test::notes_of(winner, ann_wins ? ann_chat : bob_chat).empty());
  EXPECT_TRUE(test::notes_of(loser, ann_wins ? bob_chat : ann_chat).empty());
  EXPECT_TRUE(bob[1].call_state.rings.empty());
  EXPECT_FALSE(bob[1].call_state.record);
}

TEST_F(DirectCalls, TwoDevicesAnswerAndOnlyTheFirstGetsTheCall) {
  ann_rings_bob();
  calls::answer(bob[0], bob_chat);
  // The second device hasn't read its inbox since it rang, so it still has a ring to answer.
  calls::answer(bob[1], bob_chat);
  EXPECT_EQ(sync(ann.client), Lines{ann_chat + " connecting"}) << "the second accept is ignored";
  EXPECT_EQ(devices.commands(ann.client), Lines{"AddPeer(bob0, offer)"});
  EXPECT_EQ(ann.client.call_state.record->accepted_by, bob[0].device_key);
  EXPECT_EQ(sync(bob[1]), Lines{}) << "bob1 answered itself, so Bob's other accept says nothing";
  ASSERT_TRUE(bob[1].call_state.record);

  // Ann's offer to the first device tells the second one it lost.
  devices.engine(ann.client)
      .emit(EventKind::local_description, bob[0].device_key, test::offer_json("ann"));
  // This sends the offer meant for bob0, which bob1 also gets to see. Until then bob1 keeps its
  // record, as the check above shows.
  tick(ann.client);
  EXPECT_EQ(sync(bob[1]), Lines{bob_chat + " answered-elsewhere"});
  EXPECT_FALSE(bob[1].call_state.record);
  EXPECT_TRUE(devices.engine(bob[1]).dropped());
  EXPECT_TRUE(test::notes_of(bob[1], bob_chat).empty());
  sync(bob[0]);
  EXPECT_EQ(
      devices.commands(bob[0]),
      (Lines{"AddPeer(ann, wait)", "RemoteDescription(ann, " + test::offer_json("ann") + ")"}));
}

TEST_F(DirectCalls, TheLosingDeviceHangingUpLeavesTheCallOfTheWinningOneAlone) {
  ann_rings_bob();
  calls::answer(bob[0], bob_chat);
  calls::answer(bob[1], bob_chat);
  sync(ann.client);
  // Bob gives up on his second device before Ann's offer reached either.
  calls::hangup(bob[1]);
  // This pass brings in what the other device sent, its accept and its hang-up, and neither may
  // touch the call this device is in.
  EXPECT_EQ(sync(bob[0]), Lines{});
  ASSERT_TRUE(bob[0].call_state.record);
  EXPECT_FALSE(devices.engine(bob[0]).dropped());
  EXPECT_EQ(sync(ann.client), Lines{}) << "the device Ann took is still in her call";
  EXPECT_EQ(ann.client.call_state.record->peers.size(), 1u);
  EXPECT_EQ(devices.commands(ann.client), Lines{"AddPeer(bob0, offer)"});
}

TEST_F(DirectCalls, OnlyTheNewestDescriptionOfABatchGoesOut) {
  ann_rings_bob();
  calls::answer(bob[0], bob_chat);
  sync(ann.client);
  devices.commands(ann.client);

  test::FakeEngine& engine = devices.engine(ann.client);
  const PeerKey& to = bob[0].device_key;
  // This key belongs to no device in the call, so what the engine emits for it must neither go out
  // nor take the place of the description for Bob.
  PeerKey stranger{};
  stranger.fill(0x5a);
  // A candidate whose texts hold the quoted words "sdp" and "type" is still a candidate.
  const std::string tricky =
      R"({"candidate":"candidate:2 1 udp 1 127.0.0.1 9 typ host","sdpMid":"sdp",)"
      R"("usernameFragment":"type"})";
  // All six events fall into one batch. The "restart" offer replaces "first", and the candidate
  // emitted before it goes too, as it belongs to the replaced offer. The stranger's offer is left
  // out. What remains is the restart offer and the two candidates after it, in that order.
  engine.emit(EventKind::local_description, to, test::offer_json("first"));
  engine.emit(EventKind::local_candidate, to, test::candidate_json("first"));
  engine.emit(EventKind::local_description, stranger, test::offer_json("stranger"));
  engine.emit(EventKind::local_description, to, test::offer_json("restart"));
  engine.emit(EventKind::local_candidate, to, test::candidate_json("restart"));
  engine.emit(EventKind::local_candidate, to, tricky);
  EXPECT_EQ(tick(ann.client), Lines{});

  sync(bob[0]);
  EXPECT_EQ(
      devices.commands(bob[0]),
      (Lines{"AddPeer(ann, wait)", "RemoteDescription(ann, " + test::offer_json("restart") + ")",
             "RemoteCandidate(ann, " + test::candidate_json("restart") + ")",
             "RemoteCandidate(ann, " + tricky + ")"}));
}

TEST_F(DirectCalls, WithoutARelayACallNeedsDirectConnections) {
  ann.client.call_direct = false;
  // The refusal comes before anything is set up: no record, no engine and no ring to take back.
  EXPECT_EQ(test::error_of([&] { calls::start(ann.client, ann_chat); }),
            "your homeserver has no call relay, and direct connections are off (they show your IP "
            "address to the other side)");
  EXPECT_FALSE(ann.client.call_state.record);
  EXPECT_EQ(devices.engines(ann.client).count(), 0u);
  EXPECT_EQ(tick(ann.client), Lines{});
  EXPECT_EQ(sync(bob[0]), Lines{}) << "no ring went out";

  // With direct connections on, the engine gathers on the addresses the environment names.
  ann.client.call_direct = true;
  // The variable has to be set before the call starts and is removed right after, so later tests
  // in this process don't see it. The space after the comma isn't part of the second address.
  ASSERT_EQ(::setenv("CORVANE_CALL_ADDRESSES", "127.0.0.1, 127.0.0.2", 1), 0);
  calls::start(ann.client, ann_chat);
  ::unsetenv("CORVANE_CALL_ADDRESSES");
  EXPECT_EQ(devices.engine(ann.client).local_addresses, (Lines{"127.0.0.1", "127.0.0.2"}));
  // Ann's device isn't ticked after this start, so the ring was sent by the command itself.
  EXPECT_EQ(sync(bob[0]), Lines{bob_chat + " ringing"});
}

}  // namespace
}  // namespace corvane::client
