/*
 * Runs pump against hand-built call states and checks the events it returns, the notes it leaves
 * in the chats and the call state afterwards. A test puts rings into the client, or a record with
 * a fake engine through call_in, lets the engine emit events, and then pumps once. The clock is
 * the real one, so tests that depend on an exact age repeat a round in which the second changed.
 * The cases of a table share one client, so each has to reset or replace the state it relies on.
 */
#include "core/client/calls/tick.h"

#include <gtest/gtest.h>

#include "core/platform/clock.h"
#include "tests/core/client/calls/fake_engine.h"
#include "tests/core/client/calls/ids.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::calls {
namespace {

using corvane::calls::engine::EventKind;

using test::call_of;
using test::key_of;

// A client whose chats MLS doesn't know: every signal the tick sends fails, which shows as a
// note update per signal.
class Tick : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    // The name given here is what the missed-call note shows, with an @ in front.
    client.peers[caller] = Peer{"caller.hs1.test", std::nullopt, PeerState::contact};
    for (const char* key : {"d:a", "d:b"}) client.chats[key].group = Bytes(32, 0x01);
    client.chats["g:c"].kind = ChatKind::group;
    client.chats["g:c"].group = Bytes(32, 0x02);
  }

  // A call in `chat` with an engine and the peers given, started `ago` seconds before now.
  test::FakeEngine& call_in(const std::string& chat, std::uint64_t now, std::uint64_t ago,
                            std::vector<PeerKey> peers, bool outgoing = true) {
    CallRecord r;
    r.chat = chat;
    // The chat must be one that SetUp gave a group: at throws for an unknown chat, and the group
    // is dereferenced unchecked.
    r.group = *client.chats.at(chat).group;
    r.call = call_of(1);
    r.started = now - ago;
    r.direct = chat.starts_with("d:");
    r.outgoing = outgoing;
    r.answered = !r.direct;
    // The devices given all belong to the caller and start out unconnected, so a connection has to
    // come from an engine event.
    for (const PeerKey& p : peers) r.peers[p] = CallPeer{caller, false};
    fake = std::make_unique<test::FakeEngine>();
    // The record gets a handle while the fixture keeps the fake itself, so a test can still ask
    // whether the engine was dropped after the record is gone.
    r.engine.emplace(fake->handle());
    client.call_state.record = std::move(r);
    return *fake;
  }

  std::string last_note(const std::string& chat) const {
    const auto& messages = client.chats.at(chat).messages;
    return messages.empty() ? "" : messages.back().body;
  }

  const std::string caller = test::fresh_identity_id();
  // Has to stand before client: members are made in order of declaration and destroyed in reverse,
  // so the directory is there before the client uses it and outlasts it.
  test::TempDir dir;
  Client client = test::offline_client(dir / "profile");
  std::unique_ptr<test::FakeEngine> fake;
};

TEST_F(Tick, ARingIsMissedOnceItIsMoreThanAMinuteOld) {
  struct Case {
    std::int64_t age;
    bool missed;
  };
  // The limit is exclusive: a ring 60 seconds old still rings and one of 61 is missed. An age of
  // -120 is a ring dated two minutes ahead, which must keep ringing; an unsigned now - ts would
  // wrap round to a huge age there.
  const Case cases[] = {{0, false}, {59, false},  {60, false},
                        {61, true}, {3600, true}, {-120, false}};
  for (const Case& c : cases) {
    std::vector<ClientEvent> events;
    // pump reads the clock itself, so a second that passes after now was taken could turn an age
    // of 60 into 61. A round counts only if the clock still reads the same afterwards; otherwise
    // it is set up afresh, which is why the call state and the messages are cleared inside the
    // loop.
    for (;;) {
      client.call_state = CallState{};
      client.chats["d:a"].messages.clear();
      const std::uint64_t now = platform::now();
      // Worked out in signed numbers so that a negative age adds: -120 gives now + 120.
      const auto ts = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.age);
      // Two rings of one call (one per chat it rang in) and one of another call.
      client.call_state.rings = {Ring{"d:a", caller, call_of(3), ts},
                                 Ring{"d:b", caller, call_of(4), now},
                                 Ring{"d:a", caller, call_of(3), ts}};
      events = pump(client);
      if (platform::now() == now) break;
    }
    const auto& rings = client.call_state.rings;
    // A missed call takes both of its rings with it and leaves the ring of call 4, so 3 becomes 1.
    // The two rings still give a single update.
    EXPECT_EQ(rings.size(), c.missed ? 1u : 3u) << c.age << " s";
    EXPECT_EQ(client.call_state.finished.contains(call_of(3)), c.missed) << c.age << " s";
    EXPECT_EQ(test::call_updates(events),
              c.missed ? std::vector<std::string>{"d:a missed"} : std::vector<std::string>{})
        << c.age << " s";
    EXPECT_EQ(last_note("d:a"), c.missed ? "Missed call from @caller.hs1.test" : "") << c.age;
  }
}

TEST_F(Tick, AnOutgoingCallNobodyTookEndsAfter61Seconds) {
  struct Case {
    const char* name;
    std::string chat;
    std::uint64_t ago;
    bool with_peer;
    bool outgoing;
    bool ends;
  };
  // Three conditions have to meet for the call to end: it is outgoing, it has no peer and it is
  // more than 60 seconds old. The last two rows each break one of them at an age that would
  // otherwise be enough, and the group row shows that the kind of chat makes no difference.
  const Case cases[] = {
      {"direct, 60 s", "d:a", 60, false, true, false},
      {"direct, 61 s", "d:a", 61, false, true, true},
      {"group, 61 s", "g:c", 61, false, true, true},
      {"direct, 61 s with a peer", "d:a", 61, true, true, false},
      {"incoming, 300 s", "d:a", 300, false, false, false},
  };
  for (const Case& c : cases) {
    std::vector<ClientEvent> events;
    // Repeated until the second holds still, since 60 and 61 seconds have opposite results.
    // call_in makes a new engine in each round, so dropped() below speaks of the last round alone.
    for (;;) {
      client.chats[c.chat].messages.clear();
      const std::uint64_t now = platform::now();
      call_in(c.chat, now, c.ago, c.with_peer ? std::vector{key_of(0x0b)} : std::vector<PeerKey>{},
              c.outgoing);
      events = pump(client);
      if (platform::now() == now) break;
    }
    EXPECT_EQ(client.call_state.record.has_value(), !c.ends) << c.name;
    EXPECT_EQ(fake->dropped(), c.ends) << c.name;
    EXPECT_EQ(test::call_updates(events),
              c.ends ? std::vector<std::string>{c.chat + " ended"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(last_note(c.chat), c.ends ? "You called. No answer." : "") << c.name;
  }
}

TEST_F(Tick, QueuedCallUpdatesComeFirst) {
  client.call_updates.push_back(event::Call{"d:b", "calling"});
  // A time of 1 is long past the limit whatever the clock says, so this ring is missed in the very
  // next pump, the one that also delivers the queued update.
  client.call_state.rings = {Ring{"d:a", caller, call_of(3), 1}};
  EXPECT_EQ(test::call_updates(pump(client)),
            (std::vector<std::string>{"d:b calling", "d:a missed"}));
  EXPECT_TRUE(client.call_updates.empty());
  // A second pump has nothing left to report: the queue was emptied, and the missed ring doesn't
  // come up again.
  EXPECT_TRUE(pump(client).empty());
}

// The note updates of the failed sends, one per signal the tick tried to send.
std::size_t sends_tried(const std::vector<ClientEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events)
    if (const auto* note = std::get_if<event::Note>(&e)) {
      // Makes sure that each note counted is a failed send, so a note about something else can't
      // pass for one.
      EXPECT_TRUE(note->text.starts_with("call signaling: ")) << note->text;
      ++n;
    }
  return n;
}

TEST_F(Tick, OnlyTheNewestDescriptionOfAPeerAndWhatFollowsItIsSent) {
  const PeerKey p = key_of(0x0b), q = key_of(0x0c), stranger = key_of(0x0d);
  const std::string offer = R"({"type":"offer","sdp":"v=0"})";
  const std::string candidate = R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host"})";
  struct Case {
    const char* name;
    std::vector<std::pair<EventKind, PeerKey>> batch;
    std::size_t sent;
  };
  const auto d = EventKind::local_description;
  const auto c = EventKind::local_candidate;
  // In the second row the first description and its two candidates are dropped, and the later
  // description with its one candidate makes 2. In the fourth, p's first description gives way to
  // d and c, which is 2, while q keeps its description and both candidates, which is 3, so 5 in
  // all.
  const Case cases[] = {
      {"one description and its candidates", {{d, p}, {c, p}, {c, p}}, 3},
      {"a newer description drops what came before it",
       {{d, p}, {c, p}, {c, p}, {d, p}, {c, p}},
       2},
      {"candidates before any description stay", {{c, p}, {c, p}}, 2},
      {"each peer on its own", {{d, p}, {d, q}, {c, q}, {d, p}, {c, p}, {c, q}}, 5},
      {"devices that aren't peers get nothing", {{d, stranger}, {c, stranger}, {d, p}}, 1},
  };
  for (const Case& k : cases) {
    test::FakeEngine& engine = call_in("d:a", platform::now(), 0, {p, q});
    // The whole batch is queued before the one pump below. With a pump in between, the older
    // description would already have been sent and there would be nothing to drop.
    for (const auto& [kind, key] : k.batch) engine.emit(kind, key, kind == d ? offer : candidate);
    EXPECT_EQ(sends_tried(pump(client)), k.sent) << k.name;
  }
}

TEST_F(Tick, ConnectionChangesOfPeersShowInTheCall) {
  const PeerKey p = key_of(0x0b), q = key_of(0x0c), stranger = key_of(0x0d);
  struct Case {
    const char* name;
    std::string chat;
    std::vector<std::pair<EventKind, PeerKey>> events;
    std::vector<std::string> updates;
    bool ends;
  };
  const auto up = EventKind::peer_connected;
  const auto down = EventKind::peer_disconnected;
  const auto closed = EventKind::peer_closed;
  // A one-to-one call ends when its last peer closes after somebody had connected: there p's
  // closing gives both changed and ended, and the connection emitted after that gives nothing.
  // Without an earlier connection the call stays, even with no peers left, and so does a group
  // call.
  const Case cases[] = {
      {"connected, twice", "d:a", {{up, p}, {up, p}}, {"d:a active", "d:a active"}, false},
      {"a stranger's connection says nothing",
       "d:a",
       {{up, stranger}, {down, stranger}, {closed, stranger}},
       {},
       false},
      {"away and back",
       "d:a",
       {{up, p}, {down, p}, {up, p}},
       {"d:a active", "d:a changed", "d:a active"},
       false},
      {"one of two closes", "d:a", {{up, p}, {closed, p}}, {"d:a active", "d:a changed"}, false},
      {"the last one of a talking one-to-one call closes",
       "d:a",
       {{up, p}, {closed, q}, {closed, p}, {up, p}},
       {"d:a active", "d:a changed", "d:a changed", "d:a ended"},
       true},
      {"closed before it ever connected",
       "d:a",
       {{closed, p}, {closed, q}},
       {"d:a changed", "d:a changed"},
       false},
      {"a group call goes on alone",
       "g:c",
       {{up, p}, {closed, p}, {closed, q}},
       {"g:c active", "g:c changed", "g:c changed"},
       false},
      {"microphone silence", "d:a", {{EventKind::microphone_silent, PeerKey{}}}, {}, false},
  };
  for (const Case& c : cases) {
    client.call_state = CallState{};
    test::FakeEngine& engine = call_in(c.chat, platform::now(), 0, {p, q});
    for (const auto& [kind, key] : c.events) engine.emit(kind, key);
    EXPECT_EQ(test::call_updates(pump(client)), c.updates) << c.name;
    const auto& record = client.call_state.record;
    EXPECT_EQ(record.has_value(), !c.ends) << c.name;
    if (c.ends) {
      // The last digit of the duration is left open, because a second may pass between the
      // connection and the end.
      EXPECT_TRUE(last_note(c.chat).starts_with("Call, 0:0")) << c.name;
      // The record is gone at this point, and the checks below would dereference it.
      continue;
    }
    // What the view reads stays consistent: only peers reconnect, connect or count.
    for (const PeerKey& k : record->reconnecting) EXPECT_TRUE(record->peers.contains(k)) << c.name;
    // The time of connection is expected as soon as one real peer has connected, and it stays
    // after that peer has closed. A stranger's connection must not set it.
    const bool talked = std::any_of(c.events.begin(), c.events.end(), [&](const auto& e) {
      return e.first == up && e.second != stranger;
    });
    EXPECT_EQ(record->connected_at.has_value(), talked) << c.name;
  }
}

TEST_F(Tick, ADisconnectedPeerIsReconnectingUntilItIsBackOrGone) {
  const PeerKey p = key_of(0x0b);
  // A group chat, because a one-to-one call would end when its only peer closes, and the last
  // checks need the record.
  test::FakeEngine& engine = call_in("g:c", platform::now(), 0, {p});
  engine.emit(EventKind::peer_connected, p);
  engine.emit(EventKind::peer_disconnected, p);
  // Pumped once before the peer closes, to see the state in between: the peer is still listed, but
  // unconnected and reconnecting. Closing then has to clear it from both places.
  pump(client);
  EXPECT_EQ(client.call_state.record->reconnecting, std::set<PeerKey>{p});
  EXPECT_FALSE(client.call_state.record->peers.at(p).connected);
  engine.emit(EventKind::peer_closed, p);
  pump(client);
  EXPECT_TRUE(client.call_state.record->reconnecting.empty());
  EXPECT_TRUE(client.call_state.record->peers.empty());
}

}  // namespace
}  // namespace corvane::client::calls
