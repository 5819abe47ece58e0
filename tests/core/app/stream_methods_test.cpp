// The stream, sync and call methods where no server is needed: what the page's stream items
// become and which cursor it may acknowledge, the stream flag and its log lines, the call
// rows' refusals and the direct-call setting, and the audio rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app/dispatch.h"
#include "core/client/store/store.h"
#include "core/diag.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::app {
namespace {

Json parse(std::string_view text) { return Json::parse(text); }

// How many lines of the diagnostics ring hold `text`.
std::size_t logged(const std::string& text) {
  const std::string dump = diag::dump();
  std::size_t n = 0;
  for (auto at = dump.find(text); at != std::string::npos; at = dump.find(text, at + 1)) ++n;
  return n;
}

class StreamMethods : public ::testing::Test {
 protected:
  void SetUp() override { diag::clear_for_tests(); }

  // A client that never met a server; its own devices count as checked, so the housekeeping
  // after a batch asks nothing of the server.
  void sign_in() {
    core.client.emplace(test::offline_client(dir.path(), "me.hs1.test"));
    core.client->device_sync.clear();
  }

  CommandResult call(std::string_view method, const Json& args) {
    return dispatch(core, method, args);
  }
  // The error text, or "" when the call succeeded.
  std::string error(std::string_view method, const Json& args) {
    const CommandResult r = call(method, args);
    return r.ok() ? "" : r.error();
  }

  test::TempDir dir;
  AppCore core{dir.path()};
};

// An inbox item as the page gets it from the stream: a notice and the item's cursor.
Json item(const std::string& cursor, Json notice) {
  Json i = {{"notice", std::move(notice)}};
  if (!cursor.empty()) i["cursor"] = cursor;
  return i;
}
// A notice that applies without a server and shows as an alert.
Json failed_delivery() { return {{"t", "delivery-failed"}, {"reason", "expired"}}; }
// A notice that can't be applied: a chain alert without its entry.
Json broken_alert() { return {{"t", "chain-alert"}, {"level", "notice"}}; }

// What the answer's updates say, one word each: "alert", "skipped" or the kind.
std::vector<std::string> kinds(const Json& updates) {
  std::vector<std::string> out;
  for (const Json& u : updates) {
    const std::string kind = u.at("kind");
    if (kind == "account-alert")
      out.push_back("alert");
    else if (kind == "note" && u.at("text").get<std::string>().starts_with("skipped an item: "))
      out.push_back("skipped");
    else
      out.push_back(kind);
  }
  return out;
}

// An item that fails, whether to read or to apply, is reported and passed over as the inbox
// pass passes it over: the cursor is the last one the batch carries, so the server forgets
// the failed item with the rest instead of keeping it and everything after it.
TEST_F(StreamMethods, AFailedItemIsReportedAndAcknowledgedWithTheRest) {
  sign_in();
  // An integer beyond what the core's reader takes.
  const auto unreadable = [](const char* cursor) {
    Json i = parse(R"({"notice": {"t": "x", "n": 9007199254740993}})");
    i["cursor"] = cursor;
    return i;
  };
  struct Case {
    const char* name;
    Json items;
    Json ack;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"all applied",
       Json::array({item("1", failed_delivery()), item("2", failed_delivery())}),
       "2",
       {"alert", "alert"}},
      {"one fails to apply",
       Json::array(
           {item("1", failed_delivery()), item("2", broken_alert()), item("3", failed_delivery())}),
       "3",
       {"alert", "skipped", "alert"}},
      {"the first fails",
       Json::array({item("1", broken_alert()), item("2", failed_delivery())}),
       "2",
       {"skipped", "alert"}},
      {"the last fails",
       Json::array({item("1", failed_delivery()), item("2", broken_alert())}),
       "2",
       {"alert", "skipped"}},
      {"one doesn't read",
       Json::array({item("1", failed_delivery()), unreadable("2"), item("3", failed_delivery())}),
       "3",
       {"alert", "skipped", "alert"}},
      {"the last doesn't read",
       Json::array({item("1", failed_delivery()), unreadable("2")}),
       "2",
       {"alert", "skipped"}},
      {"a later item without a cursor",
       Json::array({item("1", failed_delivery()), item("", failed_delivery())}),
       "1",
       {"alert", "alert"}},
      {"something that isn't an item is passed over",
       Json::array({item("1", failed_delivery()), 5, Json::object(), item("4", failed_delivery())}),
       "4",
       {"alert", "alert"}},
      {"nothing", Json::array(), nullptr, {}},
  };
  for (const Case& c : cases) {
    const CommandResult r = call("stream_items", {{"items", c.items}});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value().at("ack"), c.ack) << c.name;
    EXPECT_EQ(kinds(r.value().at("updates")), c.kinds) << c.name;
  }
}

// The page hands items over one at a time: after an item that failed, each later item of the
// same connection still gets its own cursor to acknowledge.
TEST_F(StreamMethods, AFailureHoldsBackNoLaterAcknowledgement) {
  sign_in();
  const Json unreadable = parse(R"({"cursor": "4", "notice": {"t": "x", "n": -9007199254740993}})");
  struct Step {
    Json item;
    const char* ack;
    const char* kind;
  };
  const std::vector<Step> steps = {
      {item("1", failed_delivery()), "1", "alert"}, {item("2", broken_alert()), "2", "skipped"},
      {item("3", failed_delivery()), "3", "alert"}, {unreadable, "4", "skipped"},
      {item("5", failed_delivery()), "5", "alert"}, {item("6", broken_alert()), "6", "skipped"},
      {item("7", failed_delivery()), "7", "alert"},
  };
  ASSERT_TRUE(call("stream_state", parse(R"({"open": true})")).ok());
  for (const Step& s : steps) {
    const CommandResult r = call("stream_items", {{"items", Json::array({s.item})}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().at("ack"), s.ack) << s.item.dump();
    EXPECT_EQ(kinds(r.value().at("updates")), std::vector<std::string>{s.kind}) << s.item.dump();
  }
}

TEST_F(StreamMethods, StreamItemsReportsTheFailureAndSavesThePass) {
  sign_in();
  core.client->push(client::event::Note{"queued before"});
  const CommandResult r =
      call("stream_items", {{"items", Json::array({item("1", broken_alert())})}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), parse(R"({"ack": "1", "updates": [
      {"kind": "note", "text": "skipped an item: entry"},
      {"kind": "note", "text": "queued before"}]})"));
  EXPECT_TRUE(std::filesystem::exists(dir / "state.json"));
  // Items that aren't a list, or none at all, are an empty batch.
  for (const Json& args : {parse(R"({"items": "x"})"), Json::object(), Json::array()}) {
    const CommandResult empty = call("stream_items", args);
    ASSERT_TRUE(empty.ok()) << args.dump() << ": " << empty.error();
    EXPECT_EQ(empty.value(), parse(R"({"ack": null, "updates": []})")) << args.dump();
  }
}

TEST_F(StreamMethods, SignedOutTheyAreRefusedAfterTheirArguments) {
  // Rows that test the account first, or after arguments that can't be missing.
  for (const char* m : {"stream_info", "stream_items", "presence_frame", "resume_presence",
                        "call_view", "call_start", "call_join", "call_answer", "call_decline",
                        "call_hangup", "call_mute", "call_settings"})
    EXPECT_EQ(error(m, Json::object()), "not signed in") << m;
  const CommandResult sync = call("sync", Json::object());
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(sync.value(), Json::array());
  // On a signed-out core the guard refuses any account the stream names.
  EXPECT_EQ(error("stream_items", {{"account", "qd:someone"}}),
            "that stream belongs to another account");
  EXPECT_EQ(logged("stream: ignored stream_items meant for another account"), 1u);
}

TEST_F(StreamMethods, TheCallRowsReadTheirArgumentsThenReachCallSignalling) {
  sign_in();
  const Json no_call = parse(R"({"call": null, "rings": [], "ongoing": []})");
  const std::string unknown = "no contact d:x (run sync first?)";
  struct Case {
    const char* method;
    Json args;
    std::string error;  // empty: answers the call view with no call
  };
  const std::vector<Case> cases = {
      {"call_view", Json::object(), ""},
      {"call_start", Json::object(), "missing argument \"chat\""},
      {"call_start", {{"chat", 4}}, "missing argument \"chat\""},
      {"call_start", {{"chat", "d:x"}}, unknown},
      {"call_join", Json::array(), "missing argument \"chat\""},
      {"call_join", {{"chat", "d:x"}}, unknown},
      {"call_answer", Json::object(), "missing argument \"chat\""},
      {"call_answer", {{"chat", "d:x"}}, unknown},
      {"call_decline", Json::object(), "missing argument \"chat\""},
      {"call_decline", {{"chat", "d:x"}}, unknown},
      {"call_hangup", Json::object(), ""},
      {"call_mute", Json::object(), ""},
      {"call_mute", {{"on", "yes"}}, ""},
  };
  for (const Case& c : cases) {
    const CommandResult r = call(c.method, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.method << " " << c.args.dump() << ": " << r.error();
      EXPECT_EQ(r.value(), no_call) << c.method << " " << c.args.dump();
    } else {
      EXPECT_EQ(error(c.method, c.args), c.error) << c.method << " " << c.args.dump();
    }
  }
  // Hanging up and muting without a call change nothing, so nothing is saved.
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
}

TEST_F(StreamMethods, CallSettingsReadsTheDirectFlagAndSavesOnlyAChange) {
  sign_in();
  for (const Json& args : {Json::object(), parse(R"({"direct": "yes"})")}) {
    const CommandResult r = call("call_settings", args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), parse(R"({"direct": false})")) << args.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json")) << "reading it saved the profile";

  const CommandResult on = call("call_settings", {{"direct", true}});
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ(on.value(), parse(R"({"direct": true})"));
  EXPECT_TRUE(client::store::load_profile(dir.path()).call_direct);

  const CommandResult off = call("call_settings", {{"direct", false}});
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(off.value(), parse(R"({"direct": false})"));
  EXPECT_FALSE(client::store::load_profile(dir.path()).call_direct);
}

TEST_F(StreamMethods, StreamStateLogsEachChangeOnce) {
  // Signed out, the flag still follows the page.
  struct Step {
    Json args;
    bool open;
  };
  const std::vector<Step> steps = {
      {{{"open", true}}, true},   {{{"open", true}}, true}, {Json::object(), false},
      {{{"open", false}}, false}, {{{"open", 1}}, false},   {{{"open", true}}, true},
  };
  for (const Step& s : steps) {
    const CommandResult r = call("stream_state", s.args);
    ASSERT_TRUE(r.ok()) << s.args.dump() << ": " << r.error();
    EXPECT_EQ(r.value(), nullptr);
    EXPECT_EQ(core.stream_open, s.open) << s.args.dump();
  }
  EXPECT_EQ(logged("stream: open"), 2u);
  EXPECT_EQ(logged("stream: closed; syncing by polling"), 1u);
}

TEST_F(StreamMethods, PresenceFramesThatDontReadFail) {
  sign_in();
  // A frame from nobody the account knows is passed over; the core's reader refuses a frame
  // with a number it can't hold.
  const CommandResult stranger =
      call("presence_frame", {{"frame", {{"id", "qd:stranger"}, {"state", "away"}}}});
  ASSERT_TRUE(stranger.ok()) << stranger.error();
  EXPECT_EQ(stranger.value(), Json::array());
  EXPECT_NE(error("presence_frame", parse(R"({"frame": {"id": "qd:x", "n": 9007199254740993}})")),
            "");
  // Without a frame, an empty object reaches presence, which wants an id.
  EXPECT_NE(error("presence_frame", Json::object()), "");
}

// The dispatcher answers five of the audio names as the bridge does, with or without an
// account; a person's volume is the bridge's alone.
TEST_F(StreamMethods, TheDispatcherHandsAudioRowsOnWithoutAnAccount) {
  const CommandResult levels = call("call_levels", Json::object());
  ASSERT_TRUE(levels.ok()) << levels.error();
  EXPECT_EQ(levels.value(), parse(R"({"me": false, "people": [], "latency": {}})"));
  const CommandResult chosen = call("audio_choose", Json::object());
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_TRUE(chosen.value().is_null());
  EXPECT_EQ(error("call_volume", {{"handle", "ann.hs1.test"}}), "unknown command \"call_volume\"");
}

}  // namespace
}  // namespace corvane::app
