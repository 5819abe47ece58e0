// Calls in a group chat, end to end: Ann, Bob and Cat (two devices) in one group through a
// real test server and their real inbox passes; only the call engines are fakes. A call of
// three accounts, a late joiner, offers that cross, the group changing under a running call,
// and signals whose content claims another sender.
#include <gtest/gtest.h>

#include "core/client/calls/commands.h"
#include "core/client/calls/tick.h"
#include "core/client/calls/view.h"
#include "core/client/chats/send.h"
#include "core/client/groups/leave.h"
#include "core/client/groups/settings.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/calls_devices.h"
#include "tests/e2e/support/group_chat.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/three_people.h"

namespace corvane::client {
namespace {

using calls::CallId;
using corvane::calls::engine::EventKind;
using json::JsonValue;
using test::call_phase;
using test::call_updates;
using Lines = std::vector<std::string>;

// Runs a group call over real chat messages while fake engines record the commands they get. An
// engine event emitted in a test becomes a chat signal on that client's tick; the other client's
// sync takes it in, and its engine's commands show what came of it. Nothing moves by itself, so
// the order of the tick and sync calls decides who knows what and when. Reading an engine's
// commands also empties its list, so a test drains the lists after its preparation to see only
// what its next step causes.
class GroupCalls : public test::ThreePeople {
 protected:
  // The base has to run first, since the group is made from its accounts. The names given here are
  // the ones that appear in the recorded commands, such as "AddPeer(cat0, offer)", so the expected
  // lines depend on them.
  void SetUp() override {
    test::ThreePeople::SetUp();
    group = test::make_group_chat(ann.client, {&bob.client, &cat[0], &cat[1]});
    chat = test::group_key(group);
    devices.add(ann.client, "ann");
    devices.add(bob.client, "bob");
    devices.add(cat[0], "cat0");
    devices.add(cat[1], "cat1");
  }
  void TearDown() override { platform::set_clock_offset(0); }

  Lines sync(Client& c) { return call_updates(test::sync_once(c)); }
  Lines tick(Client& c) { return call_updates(calls::pump(c)); }
  Client& a() { return ann.client; }
  Client& b() { return bob.client; }

  // The others' handles in the client's call view, as JSON text.
  std::string people_in_call(Client& c) {
    // A client outside a call may have "call" absent or null in its view; both read as "no call",
    // which no list of handles can equal.
    const JsonValue view = calls::view(c);
    const JsonValue* call = json::get(view, "call");
    return call && !call->is_null() ? json::to_text(*json::get(*call, "people")) : "no call";
  }
  // Only for a client that is in a call, as it reads the "call" member without checking for it.
  std::string reconnecting(Client& c) {
    const JsonValue view = calls::view(c);
    return json::to_text(*json::get(*json::get(view, "call"), "reconnecting"));
  }
  // Builds the text that people_in_call and reconnecting are compared with, using the handles as
  // Ann's client knows them. The set sorts them and folds devices of one account together, so both
  // of Cat's devices give one entry. No clients give "[]"; handles x and y give ["x","y"], the
  // comma appearing once the text is longer than the opening bracket.
  std::string list(std::vector<const Client*> others) {
    std::set<std::string> handles;
    for (const Client* o : others) handles.insert(handle_of(a(), o->id));
    std::string out = "[";
    for (const auto& h : handles) out += (out.size() > 1 ? ",\"" : "\"") + h + "\"";
    return out + "]";
  }

  // `offerer`'s engine offers to `answerer` and the answer comes back, through the chat.
  void negotiate(Client& offerer, Client& answerer) {
    // Each description passes through the sender's tick and then the receiver's sync; without
    // either, the other engine never hears of it. The commands this causes stay recorded until a
    // caller reads them.
    devices.engine(offerer).emit(EventKind::local_description, answerer.device_key,
                                 test::offer_json(devices.names().at(offerer.device_key)));
    tick(offerer);
    sync(answerer);
    devices.engine(answerer).emit(EventKind::local_description, offerer.device_key,
                                  test::answer_json(devices.names().at(answerer.device_key)));
    tick(answerer);
    sync(offerer);
  }

  // Ann calls the group; Bob and then Cat's first device take the call, and every two of the
  // three devices negotiate. Cat's second device stays out.
  void three_in_a_call() {
    // The device already in the call offers to the one whose accept it takes in. Ann is in from
    // the start and offers to both; Bob is in before Cat and offers only to her. Three devices
    // make three pairs, hence three negotiations.
    calls::start(a(), chat);
    EXPECT_EQ(tick(a()), Lines{chat + " calling"});
    EXPECT_EQ(call_phase(a()), "connecting") << "a group call is taken at once";
    for (Client* c : {&b(), &cat[0], &cat[1]}) EXPECT_EQ(sync(*c), Lines{chat + " ringing"});
    calls::answer(b(), chat);
    EXPECT_EQ(sync(a()), Lines{chat + " connecting"});
    // Cat's device hears of Bob's accept before it answers, so only the others offer to it.
    EXPECT_EQ(sync(cat[0]), Lines{chat + " changed"});
    calls::answer(cat[0], chat);
    test::sync_until_quiet({&a(), &b(), &cat[0], &cat[1]});
    // Ann's list has gathered over two steps: bob from her sync after his accept, cat0 from the
    // passes after Cat's.
    EXPECT_EQ(devices.commands(a()), (Lines{"AddPeer(bob, offer)", "AddPeer(cat0, offer)"}));
    EXPECT_EQ(devices.commands(b()), Lines{"AddPeer(cat0, offer)"});
    EXPECT_TRUE(cat[1].call_state.rings.empty()) << "answered on Cat's other device";
    negotiate(a(), b());
    negotiate(a(), cat[0]);
    negotiate(b(), cat[0]);
    // Empties the lists of the negotiation's commands, so that the tests can compare exact lists
    // from here on.
    for (Client* c : {&a(), &b(), &cat[0]}) devices.commands(*c);
    call = a().call_state.record->call;
  }

  Bytes group;
  std::string chat;
  // Set only by three_in_a_call; a test that builds its call by hand reads the ID from a client's
  // record instead.
  CallId call;
  test::CallDevices devices;
};

TEST_F(GroupCalls, ThreeAccountsTalkEachToEach) {
  three_in_a_call();
  EXPECT_EQ(people_in_call(a()), list({&b(), &cat[0]}));
  EXPECT_EQ(people_in_call(b()), list({&a(), &cat[0]}));
  EXPECT_EQ(people_in_call(cat[0]), list({&a(), &b()}));
  EXPECT_EQ(people_in_call(cat[1]), "no call");
  // An offer stays in this set until its answer arrives, so empty sets mean that no negotiation
  // was left half done.
  for (Client* c : {&a(), &b(), &cat[0]}) EXPECT_TRUE(c->call_state.record->offered.empty());

  // Cat leaves; the others go on.
  calls::hangup(cat[0]);
  for (Client* c : {&a(), &b()}) {
    EXPECT_EQ(sync(*c), Lines{chat + " changed"});
    EXPECT_EQ(devices.commands(*c), Lines{"RemovePeer(cat0)"});
  }
  EXPECT_EQ(people_in_call(a()), list({&b()}));
  EXPECT_EQ(call_phase(b()), "connecting");
}

TEST_F(GroupCalls, ALateJoinerComesInThroughTheCallGoingOn) {
  calls::start(a(), chat);
  // Every device must be ringing before anyone answers or declines, or there would be no ring on
  // Cat's second device for the decline to clear.
  for (Client* c : {&b(), &cat[0], &cat[1]}) sync(*c);
  calls::answer(b(), chat);
  calls::decline(cat[0], chat);
  test::sync_until_quiet({&a(), &b(), &cat[0], &cat[1]});
  EXPECT_TRUE(cat[1].call_state.rings.empty()) << "declined on Cat's other device";
  negotiate(a(), b());
  devices.commands(a());
  devices.commands(b());

  // Cat's second device sees the call going on and joins it.
  const JsonValue view = calls::view(cat[1]);
  const json::Array& ongoing = json::get_array(view, "ongoing");
  ASSERT_EQ(ongoing.size(), 1u);
  EXPECT_EQ(json::get_text(ongoing[0], "chat"), chat);
  // One entry per account, in identity-ID order.
  const bool ann_first = ann.id < bob.id;
  const std::string ann_handle = handle_of(cat[1], ann.id), bob_handle = handle_of(cat[1], bob.id);
  EXPECT_EQ(json::to_text(*json::get(ongoing[0], "people")),
            "[\"" + (ann_first ? ann_handle : bob_handle) + "\",\"" +
                (ann_first ? bob_handle : ann_handle) + "\"]");
  calls::join(cat[1], chat);
  EXPECT_EQ(tick(cat[1]), Lines{chat + " connecting"});
  // The decline on Cat's other device ended the ringing here, but it must not file the call as
  // finished, as it is still open to this device.
  EXPECT_FALSE(cat[1].call_state.finished.contains(a().call_state.record->call));
  // Both offer and the joiner sends none, so offers can't cross here.
  for (Client* c : {&a(), &b()}) {
    EXPECT_EQ(sync(*c), Lines{chat + " connecting"});
    EXPECT_EQ(devices.commands(*c), Lines{"AddPeer(cat1, offer)"});
  }
  EXPECT_EQ(sync(cat[0]), Lines{}) << "a device of the same account is no peer";
  negotiate(a(), cat[1]);
  negotiate(b(), cat[1]);
  EXPECT_EQ(people_in_call(cat[1]), list({&a(), &b()}));
  EXPECT_EQ(people_in_call(a()), list({&b(), &cat[1]}));
}

TEST_F(GroupCalls, CrossedOffersAreSettledByTheSmallerDeviceKey) {
  calls::start(a(), chat);
  for (Client* c : {&b(), &cat[0], &cat[1]}) sync(*c);
  calls::answer(b(), chat);
  calls::answer(cat[0], chat);
  // Each takes the other's accept while already in the call, so both offer.
  sync(b());
  sync(cat[0]);
  EXPECT_EQ(devices.commands(b()), Lines{"AddPeer(cat0, offer)"});
  EXPECT_EQ(devices.commands(cat[0]), Lines{"AddPeer(bob, offer)"});
  // Which key is smaller can differ between runs, so the roles are worked out here and the checks
  // hold either way. If Bob's is smaller, his offer stands and cat0 gives up its own.
  const bool bob_smaller = b().device_key < cat[0].device_key;
  Client& keeps = bob_smaller ? b() : cat[0];
  Client& yields = bob_smaller ? cat[0] : b();
  const std::string keeps_name = bob_smaller ? "bob" : "cat0";
  const std::string yields_name = bob_smaller ? "cat0" : "bob";

  devices.engine(b()).emit(EventKind::local_description, cat[0].device_key,
                           test::offer_json("bob"));
  devices.engine(cat[0]).emit(EventKind::local_description, b().device_key,
                              test::offer_json("cat0"));
  // Both offers must be sent before either device syncs; otherwise one would be read before the
  // other left and they wouldn't cross.
  tick(b());
  tick(cat[0]);
  sync(keeps);
  sync(yields);
  EXPECT_EQ(devices.commands(keeps), Lines{}) << "its own offer stands";
  EXPECT_TRUE(keeps.call_state.record->offered.contains(yields.device_key));
  // The yielding device can't apply an offer to a connection that has made its own, so it drops
  // the peer, adds it again in the waiting role and then hands over the other's offer. The order
  // of the three commands matters.
  EXPECT_EQ(devices.commands(yields),
            (Lines{"RemovePeer(" + keeps_name + ")", "AddPeer(" + keeps_name + ", wait)",
                   "RemoteDescription(" + keeps_name + ", " + test::offer_json(keeps_name) + ")"}));
  EXPECT_TRUE(yields.call_state.record->offered.empty());
  EXPECT_TRUE(yields.call_state.record->peers.contains(keeps.device_key));

  devices.engine(yields).emit(EventKind::local_description, keeps.device_key,
                              test::answer_json(yields_name));
  tick(yields);
  sync(keeps);
  EXPECT_EQ(devices.commands(keeps), Lines{"RemoteDescription(" + yields_name + ", " +
                                           test::answer_json(yields_name) + ")"});
  EXPECT_TRUE(keeps.call_state.record->offered.empty());
}

TEST_F(GroupCalls, AMemberRemovedMidCallLeavesTheCallAndTheKeyMovesOn) {
  three_in_a_call();
  // Cat's connection has just dropped when the group loses Cat.
  devices.engine(a()).emit(EventKind::peer_disconnected, cat[0].device_key);
  EXPECT_EQ(tick(a()), Lines{chat + " changed"});
  EXPECT_EQ(reconnecting(a()), list({&cat[0]}));
  groups::remove_member(a(), chat, cat[0].id);
  // Exported after the removal, so it carries the epoch that the engines have yet to be given.
  const mls::CallKeyExport key = mls::export_call_key(a().mls, group, call.bytes);
  const std::string update = "KeyUpdate(epoch " + std::to_string(key.epoch) + ")";

  EXPECT_EQ(tick(a()), Lines{chat + " changed"});
  // Cat never hangs up: Ann's tick drops her because the group no longer holds her. Only Bob gets
  // a sender ID under the new key.
  EXPECT_EQ(devices.commands(a()), (Lines{update, "SetSenderId(bob)", "RemovePeer(cat0)"}));
  EXPECT_EQ(people_in_call(a()), list({&b()}));
  EXPECT_EQ(reconnecting(a()), "[]") << "a device out of the call isn't coming back to it";
  EXPECT_TRUE(a().call_state.record->reconnecting.empty());
  EXPECT_EQ(tick(a()), Lines{}) << "one key update per epoch";
  EXPECT_EQ(devices.commands(a()), Lines{});

  // Bob learns of the removal from his inbox, so he must sync before his tick can find the new
  // epoch.
  sync(b());
  EXPECT_EQ(tick(b()), Lines{chat + " changed"});
  EXPECT_EQ(devices.commands(b()), (Lines{update, "SetSenderId(ann)", "RemovePeer(cat0)"}));
  EXPECT_EQ(people_in_call(b()), list({&a()}));
}

TEST_F(GroupCalls, ANewEpochMidCallGivesTheEngineTheNewKey) {
  three_in_a_call();
  groups::set_admin(a(), chat, bob.id, true);
  const mls::CallKeyExport key = mls::export_call_key(a().mls, group, call.bytes);
  const std::string update = "KeyUpdate(epoch " + std::to_string(key.epoch) + ")";
  // Shows that the call still runs on the older key; without a gap the tick would have nothing to
  // do and the test would prove nothing.
  ASSERT_GT(key.epoch, a().call_state.record->key_epoch);

  // One SetSenderId per peer, in the group's leaf order.
  Lines expected{update};
  // The outer loop sets the order and the inner one keeps only Ann's peers. With leaves ann, cat0,
  // bob, cat1 the expected lines name cat0 and then bob; Ann herself and Cat's idle device are
  // skipped.
  for (const mls::CallKeyMember& m : key.members)
    for (const Client* peer : {&b(), &cat[0]})
      if (std::equal(m.device_key.begin(), m.device_key.end(), peer->device_key.begin(),
                     peer->device_key.end()))
        expected.push_back("SetSenderId(" + devices.names().at(peer->device_key) + ")");
  // The people in the call are the same, so a new key alone reports no update, unlike a removal.
  EXPECT_EQ(tick(a()), Lines{});
  EXPECT_EQ(devices.commands(a()), expected);
  EXPECT_EQ(a().call_state.record->key_epoch, key.epoch);
  tick(a());
  EXPECT_EQ(devices.commands(a()), Lines{});
  EXPECT_EQ(people_in_call(a()), list({&b(), &cat[0]}));
}

TEST_F(GroupCalls, ASignalWhoseContentClaimsAnotherSenderChangesNothing) {
  three_in_a_call();
  const JsonValue before = calls::view(a());
  // Cat's second device, a member of the group but not in the call, writes signals that name
  // Bob as their sender in every member a content could carry.
  const JsonValue bob_text(bob.id);
  const JsonValue bob_device = JsonValue::bytes(b().device_key);
  // Puts the false sender in front of the members that the signal needs for its own op.
  const auto claiming_bob = [&](json::Object more) {
    json::Object members{
        {"from", bob_text}, {"sender", bob_text}, {"id", bob_text}, {"device", bob_device}};
    for (auto& m : more) members.push_back(std::move(m));
    return members;
  };
  const JsonValue ann_device = JsonValue::bytes(a().device_key);
  // Each would have a visible effect if the claim were believed: the hangup would take Bob out of
  // the call, and the sdp and ice, addressed to Ann's own device, would reach her engine as his.
  const JsonValue forged[] = {
      calls::signal(call, "hangup", claiming_bob({})),
      calls::signal(call, "sdp",
                    claiming_bob({{"to", JsonValue(ann.id)},
                                  {"dev", ann_device},
                                  {"data", JsonValue(test::answer_json("forged"))}})),
      calls::signal(call, "ice",
                    claiming_bob({{"to", JsonValue(ann.id)},
                                  {"dev", ann_device},
                                  {"data", JsonValue(test::candidate_json("forged"))}})),
      calls::signal(call, "decline", claiming_bob({})),
  };
  for (const JsonValue& signal : forged) {
    // Sent straight into the group as an app message, because the call commands would not write
    // such content.
    chats::send_app_message(cat[1], group, signal, true);
    const Lines updates = sync(a());
    const std::string op = json::get_text(signal, "op");
    EXPECT_EQ(devices.commands(a()), Lines{}) << op;
    EXPECT_EQ(people_in_call(a()), list({&b(), &cat[0]})) << op;
    EXPECT_TRUE(a().call_state.record->peers.contains(b().device_key)) << op;
    EXPECT_EQ(updates, Lines{}) << op;
  }
  // Comparing the whole view also catches a change in a member that the loop doesn't look at.
  EXPECT_EQ(json::to_text(calls::view(a())), json::to_text(before));
}

}  // namespace
}  // namespace corvane::client
