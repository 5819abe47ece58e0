/*
 * Checks the JSON text that view builds from client.call_state: this device's own call, the
 * ongoing calls elsewhere and the rings. The tests write call_state directly and render the view
 * afresh for the values they read, so a change to the record shows in the next check. The state is
 * kept by device while the view speaks of people, so Bob has two devices and Cat one to tell the
 * two apart. Peer ids come out as handles, which is why SetUp fills client.peers first.
 */
#include "core/client/calls/view.h"

#include <gtest/gtest.h>

#include "core/platform/clock.h"
#include "tests/core/client/calls/ids.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::calls {
namespace {

using json::JsonValue;

using test::call_of;
using test::key_of;

class View : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    client.peers[bob] = Peer{"bob.hs1.test", std::nullopt, PeerState::contact};
    client.peers[cat] = Peer{"cat.hs1.test", std::nullopt, PeerState::contact};
  }

  std::string text(const JsonValue& v) const { return json::to_text(v); }
  std::string member(const char* name) { return text(*json::get(view(client), name)); }
  JsonValue call_member(const char* name) {
    return *json::get(*json::get(view(client), "call"), name);
  }

  // Replaces the whole record and returns a reference into it, so a test can go on changing the
  // live state. The reference ends when call_state is reset; take a new one after that.
  CallRecord& call(bool direct, bool answered) {
    CallRecord r;
    r.chat = "g:here";
    r.call = call_of(1);
    r.started = 1000;
    r.direct = direct;
    r.answered = answered;
    client.call_state.record = std::move(r);
    return *client.call_state.record;
  }

  // Bob with two devices and Cat with one.
  void three_devices(CallRecord& r) {
    r.peers[bob0] = CallPeer{bob, false};
    r.peers[bob1] = CallPeer{bob, false};
    r.peers[cat0] = CallPeer{cat, false};
  }

  const std::string bob = "qd:bbbbbbbbbbbbbbbbbbbbbbbb", cat = "qd:cccccccccccccccccccccccc";
  const PeerKey bob0 = key_of(0xb0), bob1 = key_of(0xb1), cat0 = key_of(0xc0);
  test::TempDir dir;
  Client client = test::offline_client(dir / "profile");
};

TEST_F(View, WithoutCallsItIsEmpty) {
  EXPECT_EQ(text(view(client)), R"({"call":null,"ongoing":[],"rings":[]})");
}

TEST_F(View, TheCallShowsItsPhaseAndItsPeople) {
  CallRecord& r = call(/*direct=*/true, /*answered=*/false);
  EXPECT_EQ(call_member("state"), "calling");
  EXPECT_EQ(text(call_member("people")), "[]");
  EXPECT_EQ(text(call_member("connected_at")), "null");

  three_devices(r);
  r.answered = true;
  EXPECT_EQ(call_member("state"), "connecting");
  // Both connected devices are Bob's and Cat has none, so people still lists Cat, while connected
  // gives 2.
  r.peers[bob0].connected = true;
  r.peers[bob1].connected = true;
  r.connected_at = 1005;
  EXPECT_EQ(call_member("state"), "active");
  EXPECT_EQ(text(call_member("connected_at")), "1005");
  EXPECT_EQ(text(call_member("people")), R"(["bob.hs1.test","cat.hs1.test"])");
  EXPECT_EQ(text(call_member("connected")), "2") << "devices count, not people";

  struct Case {
    std::set<PeerKey> muted;
    std::set<PeerKey> reconnecting;
    const char* muted_people;
    const char* reconnecting_people;
  };
  // A person counts as muted when all their devices are muted, but as reconnecting when one device
  // is. With bob0 and cat0 muted, only Cat is listed, since bob1 can still be heard; with only
  // bob1 reconnecting, Bob is listed.
  const Case cases[] = {
      {{}, {}, "[]", "[]"},
      {{bob0}, {bob1}, "[]", R"(["bob.hs1.test"])"},
      {{bob0, bob1}, {}, R"(["bob.hs1.test"])", "[]"},
      {{bob0, cat0},
       {bob0, bob1, cat0},
       R"(["cat.hs1.test"])",
       R"(["bob.hs1.test","cat.hs1.test"])"},
  };
  for (const Case& c : cases) {
    r.muted_peers = c.muted;
    r.reconnecting = c.reconnecting;
    EXPECT_EQ(text(call_member("muted_people")), c.muted_people) << c.muted_people;
    EXPECT_EQ(text(call_member("reconnecting")), c.reconnecting_people) << c.reconnecting_people;
  }

  // The last case's muted and reconnecting sets are still in the record, so the full object shows
  // them too.
  EXPECT_EQ(text(*json::get(view(client), "call")),
            R"({"call":"AQEBAQEBAQEBAQEBAQEBAQ","chat":"g:here","connected":2,"connected_at":1005,)"
            R"("direct":true,"muted":false,"muted_people":["cat.hs1.test"],)"
            R"("outgoing":false,"people":["bob.hs1.test","cat.hs1.test"],)"
            R"("reconnecting":["bob.hs1.test","cat.hs1.test"],"started":1000,"state":"active"})");
}

TEST_F(View, AGroupCallThisDeviceStartedIsConnectingAtOnce) {
  call(/*direct=*/false, /*answered=*/true);
  EXPECT_EQ(call_member("state"), "connecting");
}

TEST_F(View, RingsAreListedInTheirOrder) {
  // The first ring has the later time, so a view that sorted oldest first would fail here.
  client.call_state.rings = {Ring{"d:b", bob, call_of(2), 1700000000},
                             Ring{"g:x", cat, call_of(3), 5}};
  EXPECT_EQ(member("rings"),
            R"([{"call":"AgICAgICAgICAgICAgICAg","chat":"d:b","from":"bob.hs1.test",)"
            R"("ts":1700000000},{"call":"AwMDAwMDAwMDAwMDAwMDAw","chat":"g:x",)"
            R"("from":"cat.hs1.test","ts":5}])");
}

TEST_F(View, OngoingCallsAreShownWhereNothingElseShowsThem) {
  struct Case {
    const char* name;
    std::int64_t quiet;  // seconds since the call was last heard of
    bool ring_here;
    bool call_here;
    bool call_with_that_id;
    bool shown;
  };
  // The limit is 6 * 3600 = 21600 seconds and is inclusive. A negative quiet puts the last sign of
  // the call after now, which must not hide it.
  const Case cases[] = {
      {"just heard of", 0, false, false, false, true},
      {"exactly 6 hours", 21600, false, false, false, true},
      {"6 hours and a second", 21601, false, false, false, false},
      {"last heard of in the future", -500, false, false, false, true},
      {"the chat rings", 0, true, false, false, false},
      {"this device's call is in that chat", 0, false, true, false, false},
      {"this device is in that call", 0, false, false, true, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The view reads the clock itself. If the second ticks over between taking now and rendering,
    // 21600 quiet seconds become 21601 and the case would fail by chance, so the round is repeated
    // until both fall in the same second.
    for (;;) {
      client.call_state = CallState{};
      const std::uint64_t now = platform::now();
      OngoingCall ongoing;
      ongoing.call = call_of(4);
      ongoing.participants[cat] = {cat0};
      ongoing.participants[bob] = {bob0, bob1};
      ongoing.since = 900;
      ongoing.last = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.quiet);
      client.call_state.ongoing["g:there"] = ongoing;
      // Its times, 1 and 0, are far in the past, so this call is left out in every case.
      client.call_state.ongoing["g:another"] = OngoingCall{call_of(5), {{cat, {cat0}}}, 1, 0};
      if (c.ring_here) client.call_state.rings.push_back(Ring{"g:there", cat, call_of(4), 1});
      if (c.call_here || c.call_with_that_id) {
        // The record starts with chat g:here and call_of(1), and a case changes just one of them,
        // so either match alone must hide the ongoing call.
        CallRecord& r = call(false, true);
        if (c.call_here) r.chat = "g:there";
        if (c.call_with_that_id) r.call = call_of(4);
      }
      shown = member("ongoing");
      if (platform::now() == now) break;
    }
    EXPECT_EQ(shown, c.shown ? R"([{"call":"BAQEBAQEBAQEBAQEBAQEBA","chat":"g:there",)"
                               R"("people":["bob.hs1.test","cat.hs1.test"],"since":900}])"
                             : "[]")
        << c.name;
  }
}

}  // namespace
}  // namespace corvane::client::calls
