/*
 * Tests the call commands, the call note and the address list on offline clients, with fake
 * engines in place of real media. Tests put a record, ring or ongoing call straight into
 * client.call_state, run a command, and check the record, the call updates, the chat's messages
 * and what the engine was sent. The Offline fixture's groups are unknown to MLS, so its tests
 * cover refusals and effects on this device; the StartEngine test creates a real MLS group,
 * because an engine needs the call's key. Resetting call_state also removes the fake engine
 * starter, so engines are installed again after it.
 */
#include "core/client/calls/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/platform/clock.h"
#include "tests/core/client/calls/fake_engine.h"
#include "tests/core/client/calls/ids.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::calls {
namespace {

using test::error_of;

using test::call_of;

// Runs `f` with the corrected clock's current second until the second didn't turn while it
// ran, so that a test of whole seconds never straddles two.
template <class F>
auto in_one_second(F f) {
  // A result is thrown away when the second turned, and `f` runs again. So `f` must set up its own
  // state afresh each time and finish well within a second, or the loop wouldn't end.
  for (;;) {
    const std::uint64_t now = platform::now();
    auto result = f(now);
    if (platform::now() == now) return result;
  }
}

TEST(CallNote, WritesMinutesUnderAnHourAndHoursFromThere) {
  struct Case {
    std::int64_t ago;  // seconds since the call connected; negative: in the future
    const char* note;
  };
  // Minutes are padded only when there are hours: 247 = 4 * 60 + 7 gives 4:07, and 3725 = 3600 + 2
  // * 60 + 5 gives 1:02:05. A connection time in the future counts as 0:00 instead of a wrapped
  // unsigned difference.
  const Case cases[] = {
      {0, "Call, 0:00"},         {7, "Call, 0:07"},       {59, "Call, 0:59"},
      {60, "Call, 1:00"},        {247, "Call, 4:07"},     {3599, "Call, 59:59"},
      {3600, "Call, 1:00:00"},   {3725, "Call, 1:02:05"}, {3729, "Call, 1:02:09"},
      {36000, "Call, 10:00:00"}, {-30, "Call, 0:00"},
  };
  for (const Case& c : cases) {
    // The subtraction is done in unsigned arithmetic, where a negative `ago` still works out: -30
    // gives now + 30.
    const std::string note = in_one_second(
        [&](std::uint64_t now) { return call_note(static_cast<std::uint64_t>(now - c.ago)); });
    EXPECT_EQ(note, c.note) << c.ago << " s ago";
  }
  EXPECT_EQ(call_ended_text(), "Call ended");
}

TEST(CallAddresses, KeepsTheIpv4LiteralsOfTheList) {
  struct Case {
    const char* text;
    std::vector<std::string> addresses;
  };
  // A bad entry drops out alone and the rest of the list stays. Spaces are trimmed and empty
  // entries ignored; names, IPv6 addresses, a part above 255 and an address of three parts don't
  // count as IPv4 literals.
  const Case cases[] = {
      {"", {}},
      {"127.0.0.1", {"127.0.0.1"}},
      {"127.0.0.1,127.0.0.2", {"127.0.0.1", "127.0.0.2"}},
      {" 127.0.0.1 , ,10.1.2.3,", {"127.0.0.1", "10.1.2.3"}},
      {"localhost,127.0.0.1", {"127.0.0.1"}},
      {"::1,127.0.0.1", {"127.0.0.1"}},
      {"127.0.0.256,1.2.3", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_call_addresses(c.text), c.addresses) << '"' << c.text << '"';
}

// A client with chats of every kind the refusals name, none of them known to MLS.
class Offline : public ::testing::Test {
 protected:
  // The clock offset belongs to the process and not to the client, so it is put back to 0 in case
  // an earlier test moved it.
  void SetUp() override {
    platform::set_clock_offset(0);
    // The chats differ in what stops a command: d:unset has no group id, g:left has one but was
    // left, and d:direct and g:group look usable until MLS is asked for their group.
    Chat unset;
    client.chats["d:unset"] = unset;
    Chat direct;
    direct.group = Bytes(32, 0x01);
    client.chats["d:direct"] = direct;
    Chat left;
    left.kind = ChatKind::group;
    left.group = Bytes(32, 0x02);
    left.left = true;
    client.chats["g:left"] = left;
    Chat group;
    group.kind = ChatKind::group;
    group.group = Bytes(32, 0x03);
    client.chats["g:group"] = group;
    engines.install(client);
  }

  test::TempDir dir;
  Client client = test::offline_client(dir / "profile");
  // Destroyed before the client, whose engine starter keeps its own shared hold on the list of
  // engines.
  test::FakeEngines engines;
};

// A refused command must leave call_state's record as it was, neither adding one nor removing one,
// and must announce no call update.
TEST_F(Offline, CommandsRefuseWhatTheyCantDoAndLeaveNoCallBehind) {
  struct Case {
    const char* name;
    std::function<void(Client&)> prepare;
    std::function<void(Client&)> command;
    std::string error;
  };
  // The chat is captured by value, because the returned function runs long after this call's
  // argument is gone.
  const auto ring_in = [](std::string chat) {
    return [chat](Client& c) { c.call_state.rings.push_back(Ring{chat, "qd:x", call_of(9), 1}); };
  };
  const auto nothing = [](Client&) {};
  const Case cases[] = {
      {"start in a chat that isn't set up", nothing, [](Client& c) { start(c, "d:unset"); },
       "this chat isn't set up yet"},
      {"start in a group this account left", nothing, [](Client& c) { start(c, "g:left"); },
       "you left this group"},
      {"start while in a call",
       [](Client& c) {
         // Only the chat is filled in: having a record at all is what makes the client busy, even
         // for another chat.
         CallRecord r;
         r.chat = "g:group";
         c.call_state.record = std::move(r);
       },
       [](Client& c) { start(c, "d:direct"); }, "you're already in a call"},
      {"start in a group MLS can't load", nothing, [](Client& c) { start(c, "g:group"); },
       "unknown group"},
      {"answer with nothing ringing", ring_in("g:group"), [](Client& c) { answer(c, "d:direct"); },
       "nothing is ringing there"},
      {"answer a ring in a chat that isn't set up", ring_in("d:unset"),
       [](Client& c) { answer(c, "d:unset"); }, "this chat isn't set up"},
      {"join where nothing goes on", nothing, [](Client& c) { join(c, "g:group"); },
       "there's no call going on there"},
      {"join a call without participants",
       [](Client& c) {
         // The call is known but its participant list is empty, which gives a different refusal
         // from a chat with no call at all.
         c.call_state.ongoing["g:group"] = OngoingCall{call_of(5), {}, 1, 1};
       },
       [](Client& c) { join(c, "g:group"); }, "that call has ended"},
      {"decline with nothing ringing", ring_in("g:group"),
       [](Client& c) { decline(c, "d:direct"); }, "nothing is ringing there"},
  };
  for (const Case& c : cases) {
    // This also clears the engine starter and the audio opener, which is why install follows in
    // each round.
    client.call_state = CallState{};
    engines.install(client);
    c.prepare(client);
    // One case prepares a call of its own, so the check is that nothing changed and not that there
    // is no record.
    const bool had_call = client.call_state.record.has_value();
    const std::string error = error_of([&] { c.command(client); });
    // Looks for the text within the error, so added context doesn't matter. A command that doesn't
    // throw leaves an empty error and fails here too.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(client.call_state.record.has_value(), had_call) << c.name;
    EXPECT_TRUE(client.call_updates.empty()) << c.name;
  }
  EXPECT_EQ(engines.count(), 0u) << "no engine starts before MLS gives the call's key";
}

TEST_F(Offline, HangupWithoutACallSavesNothing) {
  hangup(client);
  // The state file appears on the first save, so its absence shows that a hangup without a call
  // wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(dir / "profile" / "state.json"));
  EXPECT_TRUE(client.call_updates.empty());
  // Muting without a call must not create a record to hold the setting.
  set_muted(client, true);
  EXPECT_FALSE(client.call_state.record);
}

// MLS doesn't know g:group, so the hangup message can't be made for the others. The call must end
// here all the same: engine released, record gone, note written and state saved.
TEST_F(Offline, HangupEndsTheCallEvenWhenTheHangupCantBeSent) {
  struct Case {
    const char* name;
    bool outgoing;
    // Seconds since the call connected; empty if it never did.
    std::optional<std::int64_t> connected_ago;
    const char* note;
  };
  // A call that connected gets its duration, whichever side began it. Only one that never
  // connected is told apart by direction: "No answer" for an outgoing call, a plain ending for an
  // incoming one.
  const Case cases[] = {
      {"connected 59 s ago", false, 59, "Call, 0:59"},
      {"connected 3,725 s ago", true, 3725, "Call, 1:02:05"},
      {"an outgoing call nobody took", true, std::nullopt, "You called. No answer."},
      {"an incoming call taken, never connected", false, std::nullopt, "Call ended"},
  };
  for (const Case& c : cases) {
    client.call_updates.clear();
    // The body may run twice, so it clears the messages and builds the record and the engine anew
    // each time.
    const std::string note = in_one_second([&](std::uint64_t now) {
      client.chats["g:group"].messages.clear();
      CallRecord r;
      r.chat = "g:group";
      r.group = *client.chats.at("g:group").group;
      r.call = call_of(7);
      r.outgoing = c.outgoing;
      // Counted from the second that in_one_second watches, so the duration in the note is exact.
      if (c.connected_ago) r.connected_at = now - *c.connected_ago;
      test::FakeEngine fake;
      r.engine.emplace(fake.handle());
      client.call_state.record = std::move(r);
      hangup(client);
      // hangup destroys the record's engine handle, which closes the command queue that the fake
      // shares with it.
      EXPECT_TRUE(fake.dropped()) << c.name;
      return client.chats.at("g:group").messages.back().body;
    });
    EXPECT_EQ(note, c.note) << c.name;
    EXPECT_FALSE(client.call_state.record) << c.name;
    EXPECT_TRUE(client.call_state.finished.contains(call_of(7))) << c.name;
    ASSERT_FALSE(client.call_updates.empty()) << c.name;
    // Only the last update is looked at, since a repeated run of the body above adds its own.
    EXPECT_EQ(test::call_updates({client.call_updates.back()}),
              std::vector<std::string>{"g:group ended"})
        << c.name;
    EXPECT_TRUE(std::filesystem::exists(dir / "profile" / "state.json")) << c.name;
  }
}

TEST_F(Offline, DeclineTakesOnlyTheFirstRingOfTheNamedChat) {
  // Gives the caller's id a name, which the note in the chat then shows.
  client.peers["qd:caller"] = Peer{"caller.hs1.test", std::nullopt, PeerState::contact};
  client.call_state.rings = {Ring{"d:unset", "qd:caller", call_of(3), 1},
                             Ring{"g:group", "qd:caller", call_of(4), 1},
                             Ring{"d:unset", "qd:caller", call_of(5), 1}};
  // The chat has no group, so nothing is sent; the decline is this device's all the same.
  decline(client, "d:unset");
  // Call 3 goes. Call 5 stays although it rings in the same chat, and 4 and 5 keep their order.
  ASSERT_EQ(client.call_state.rings.size(), 2u);
  EXPECT_EQ(client.call_state.rings[0].call, call_of(4));
  EXPECT_EQ(client.call_state.rings[1].call, call_of(5));
  EXPECT_TRUE(client.call_state.finished.contains(call_of(3)));
  EXPECT_EQ(client.chats.at("d:unset").messages.back().body,
            "You declined a call from @caller.hs1.test");
  EXPECT_EQ(test::call_updates(client.call_updates), std::vector<std::string>{"d:unset declined"});
  EXPECT_TRUE(std::filesystem::exists(dir / "profile" / "state.json"));
}

TEST_F(Offline, MuteGoesToTheEngineEveryTime) {
  CallRecord r;
  r.chat = "g:group";
  r.group = *client.chats.at("g:group").group;
  test::FakeEngine fake;
  r.engine.emplace(fake.handle());
  client.call_state.record = std::move(r);
  // The repeated true is deliberate: the command is passed on even when the record already says
  // muted.
  for (bool on : {true, true, false}) set_muted(client, on);
  // take_commands empties the queue, so the checks further down see only what was sent after this
  // one.
  EXPECT_EQ(test::describe(fake.take_commands(), {}),
            (std::vector<std::string>{"Mute(true)", "Mute(true)", "Mute(false)"}));
  EXPECT_FALSE(client.call_state.record->muted);

  // The live stream coming back restarts only connections that went away.
  signalling_restored(client);
  EXPECT_TRUE(fake.take_commands().empty());
  // Any key will do here; what matters is that the set is no longer empty.
  client.call_state.record->reconnecting.insert(PeerKey{});
  signalling_restored(client);
  EXPECT_EQ(test::describe(fake.take_commands(), {}),
            std::vector<std::string>{"SignallingRestored"});
}

test::StubResponse json_answer(int status, std::string body) {
  test::StubResponse out;
  out.status = status;
  out.body = std::move(body);
  out.headers = {{"Content-Type", "application/json"}};
  return out;
}

// A client whose homeserver is a stub that answers GET "turn", with one group of its own so
// that MLS gives the call's key.
TEST(StartEngine, TakesTheRelayTheHomeserverGivesAndRefusesACallThatCouldNeverConnect) {
  test::HttpStub stub;
  test::TempDir dir;
  Client client = test::offline_client(dir / "profile", "me.hs1.test", stub.url());
  const Bytes group(32, 0x5a);
  mls::GroupExtension extension;
  extension.kind = "group";
  extension.hub = "hs1.test";
  extension.admins = {client.id};
  // Without a group in MLS, start_engine would fail for want of a key before it came to the relay.
  mls::create_group(client.mls, group, extension);
  test::FakeEngines engines;

  const std::string no_relay =
      "your homeserver has no call relay, and direct connections are off (they show your IP "
      "address to the other side)";
  struct Case {
    const char* name;
    int status;
    std::string answer;
    bool direct;
    std::string error;
    std::vector<std::string> urls;
    std::string username, credential;
    // This and the fields from `urls` on are compared only in cases that expect no error.
    bool relay_only;
  };
  const std::string turn =
      R"({"urls":["turn:relay.hs1.test:3478","stun:relay.hs1.test"],"username":"u","credential":"c"})";
  // Direct connections off means relay only, so without a relay URL the call is refused before any
  // engine starts. With them on, it starts with no ICE servers. A 404 and an answer whose "urls"
  // isn't an array both count as no relay; in an array, entries that aren't strings are dropped,
  // and a username or credential of another type becomes empty.
  const Case cases[] = {
      {"a relay, direct off",
       200,
       turn,
       false,
       "",
       {"turn:relay.hs1.test:3478", "stun:relay.hs1.test"},
       "u",
       "c",
       true},
      {"a relay, direct on",
       200,
       turn,
       true,
       "",
       {"turn:relay.hs1.test:3478", "stun:relay.hs1.test"},
       "u",
       "c",
       false},
      {"entries of the wrong type are left out",
       200,
       R"({"urls":["turn:a",7,null],"username":5,"credential":["c"]})",
       false,
       "",
       {"turn:a"},
       "",
       "",
       true},
      {"no relay, direct on",
       404,
       R"({"error":"not-found","msg":"no such path"})",
       true,
       "",
       {},
       "",
       "",
       false},
      {"no relay, direct off",
       404,
       R"({"error":"not-found","msg":"no such path"})",
       false,
       no_relay,
       {},
       "",
       "",
       false},
      {"an answer without URLs, direct off",
       200,
       R"({"urls":"turn:a","username":"u"})",
       false,
       no_relay,
       {},
       "",
       "",
       false},
      {"an answer without URLs, direct on", 200, R"({})", true, "", {}, "", "", false},
  };
  for (const Case& c : cases) {
    client.call_state = CallState{};
    // A new object brings a new, empty list of engines, so count() starts at 0. It has to be
    // installed after this, because the starter keeps hold of the list it was installed with.
    engines = test::FakeEngines{};
    engines.install(client);
    client.call_direct = c.direct;
    CallRecord record;
    record.chat = "g:x";
    record.group = group;
    record.call = call_of(3);
    record.muted = true;
    client.call_state.record = std::move(record);
    // One answer for each case, as a start asks the homeserver once.
    stub.queue(json_answer(c.status, c.answer));

    EXPECT_EQ(error_of([&] { start_engine(client); }), c.error) << c.name;
    // A refused start leaves the record in place, just without an engine.
    ASSERT_TRUE(client.call_state.record) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(engines.count(), 0u) << c.name;
      EXPECT_FALSE(client.call_state.record->engine) << c.name;
      continue;
    }
    ASSERT_EQ(engines.count(), 1u) << c.name;
    test::FakeEngine& engine = engines.last();
    EXPECT_TRUE(client.call_state.record->engine) << c.name;
    EXPECT_EQ(engine.relay_only, c.relay_only) << c.name;
    if (c.urls.empty()) {
      EXPECT_TRUE(engine.ice_servers.empty()) << c.name;
    } else {
      ASSERT_EQ(engine.ice_servers.size(), 1u) << c.name;
      EXPECT_EQ(engine.ice_servers[0].urls, c.urls) << c.name;
      EXPECT_EQ(engine.ice_servers[0].username, c.username) << c.name;
      EXPECT_EQ(engine.ice_servers[0].credential, c.credential) << c.name;
    }
    EXPECT_EQ(engine.own_key, client.device_key) << c.name;
    // The record keeps the epoch of the key the engine was started with.
    EXPECT_EQ(client.call_state.record->key_epoch, engine.epoch) << c.name;
    EXPECT_EQ(test::describe(engine.take_commands(), {}), std::vector<std::string>{"Mute(true)"})
        << c.name << ": a muted call stays muted in its engine";
    // A second start finds the engine running and asks nothing.
    const std::size_t asked = stub.requests().size();
    start_engine(client);
    EXPECT_EQ(stub.requests().size(), asked) << c.name;
    EXPECT_EQ(engines.count(), 1u) << c.name;
  }
  for (const auto& request : stub.requests()) EXPECT_EQ(request.target, "/client/v1/turn");

  // Without an audio opener the engine can't start, and says so instead of stopping the
  // program.
  client.call_state = CallState{};
  // The audio opener went with the old call_state and isn't installed again. Direct connections on
  // and a good relay answer leave the missing audio as the only reason to fail.
  client.call_direct = true;
  CallRecord record;
  record.group = group;
  client.call_state.record = std::move(record);
  stub.queue(json_answer(200, turn));
  EXPECT_EQ(error_of([&] { start_engine(client); }), "the call's audio isn't set up");
}

}  // namespace
}  // namespace corvane::client::calls
