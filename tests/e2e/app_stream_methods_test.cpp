// The stream, sync and call methods through the dispatcher against a real test server: the
// page's live stream opened from `stream_info`, its items and presence frames handed to the
// core as the page hands them, the acknowledgement it may send, and polling while the stream
// is closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app/dispatch.h"
#include "core/app/session.h"
#include "core/client/profiles/presence.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/stream_client.h"

namespace corvane::app {
namespace {

Json parse(std::string_view text) { return Json::parse(text); }

std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

Json value_of(const CommandResult& r) {
  if (!r.ok()) throw std::runtime_error("the command failed: " + r.error());
  return r.value();
}

std::string kind_of(const json::JsonValue& frame) {
  const json::JsonValue* t = json::get(frame, "t");
  return t && t->as_text() ? *t->as_text() : "";
}

// The live stream as the page holds it: opened with what `stream_info` answers, its frames
// read as interface JSON, acknowledgements sent back.
class Page {
 public:
  explicit Page(AppCore& core)
      : info_(value_of(dispatch(core, "stream_info", Json::object()))),
        ws_(info_.at("url").get<std::string>()) {
    json::JsonValue auth = json::JsonValue::object();
    auth.set("t", "auth");
    auth.set("token", info_.at("token").get<std::string>());
    ws_.send(auth);
    const std::optional<json::JsonValue> ready = ws_.next();
    if (!ready || kind_of(*ready) != "ready") throw std::runtime_error("the stream isn't ready");
  }

  const Json& info() const { return info_; }

  // The next frame of kind `t` (items or presence), as the page's reader sees it; frames of
  // other kinds read on the way wait for their own turn.
  Json next(std::string_view t) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
      if ((*it)["t"] == t) {
        Json frame = std::move(*it);
        waiting_.erase(it);
        return frame;
      }
    for (;;) {
      const std::optional<json::JsonValue> frame = ws_.next();
      if (!frame) throw std::runtime_error("the stream closed");
      Json read = Json::parse(json::to_text(*frame));
      if (kind_of(*frame) == t) return read;
      waiting_.push_back(std::move(read));
    }
  }
  Json next_item() { return next("item").at("item"); }

  // Acknowledges up to `cursor` and waits until the server has taken it: the server answers
  // a connection's frames in order, so the pong comes after the acknowledgement is handled.
  void ack(const std::string& cursor) {
    json::JsonValue ack = json::JsonValue::object();
    ack.set("t", "ack");
    ack.set("upto", cursor);
    ws_.send(ack);
    json::JsonValue ping = json::JsonValue::object();
    ping.set("t", "ping");
    ws_.send(ping);
    next("pong");
  }

 private:
  Json info_;
  test::StreamClient ws_;
  std::deque<Json> waiting_;
};

class StreamMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    // Ann and Bob are contacts; their folders are then opened the way the shell opens them.
    {
      client::Registration a = make("ann");
      client::Registration b = make("bob");
      test::become_contacts(a.client, b.client);
      test::sync_until_quiet({&a.client, &b.client});
      client::store::save_profile(a.client);
      client::store::save_profile(b.client);
    }
    ASSERT_TRUE(open_profile(ann).ok());
    ASSERT_TRUE(open_profile(bob).ok());
  }

  client::Registration make(std::string_view name) {
    return client::register_account(dir / std::string(name), server.url(), name, std::nullopt);
  }

  void inject(const AppCore& to, const Json& notice) {
    json::JsonValue body = json::JsonValue::object();
    body.set("account", to.client->id);
    body.set("notice", json::parse(notice.dump()));
    ASSERT_EQ(server.admin("inject", body).first, 200);
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  AppCore ann{dir / "ann"};
  AppCore bob{dir / "bob"};
};

// A notice that applies and shows as an alert, and one that can't be applied.
const Json failed_delivery = {{"t", "delivery-failed"}, {"reason", "expired"}};
const Json broken_alert = {{"t", "chain-alert"}, {"level", "notice"}};

TEST_F(StreamMethods, StreamInfoOpensTheAccountsStream) {
  Page page(ann);
  EXPECT_EQ(keys_of(page.info()), (std::set<std::string>{"account", "token", "url"}));
  EXPECT_EQ(page.info().at("account"), ann.client->id);
  EXPECT_TRUE(page.info().at("url").get<std::string>().starts_with("ws://"));
  EXPECT_TRUE(page.info().at("url").get<std::string>().ends_with("/stream"));
}

// The server keeps what isn't acknowledged. An item that fails is reported and passed over,
// as the inbox pass passes it over, so its cursor and those after it are acknowledged one by
// one as the page hands the items over: nothing is left for the next connection to replay.
TEST_F(StreamMethods, AFailedStreamItemIsAcknowledgedAndNotReplayed) {
  inject(ann, failed_delivery);
  inject(ann, broken_alert);
  inject(ann, failed_delivery);
  ASSERT_EQ(value_of(dispatch(ann, "stream_state", {{"open", true}})), nullptr);
  std::vector<std::string> cursors;
  {
    Page page(ann);
    std::vector<Json> replies;
    for (int i = 0; i < 3; ++i) {
      const Json item = page.next_item();
      cursors.push_back(item.at("cursor"));
      const Json items = Json::array({item});
      // Meant for Bob: refused, and nothing applied.
      const CommandResult other =
          dispatch(ann, "stream_items", {{"account", bob.client->id}, {"items", items}});
      ASSERT_FALSE(other.ok());
      EXPECT_EQ(other.error(), "that stream belongs to another account");

      replies.push_back(
          value_of(dispatch(ann, "stream_items", {{"account", ann.client->id}, {"items", items}})));
      const Json& reply = replies.back();
      EXPECT_EQ(keys_of(reply), (std::set<std::string>{"ack", "updates"}));
      ASSERT_EQ(reply.at("updates").size(), 1u) << reply.dump();
      if (reply.at("ack").is_string()) page.ack(reply.at("ack"));
    }
    EXPECT_EQ(replies[0].at("ack"), cursors[0]);
    EXPECT_EQ(replies[0].at("updates")[0].at("kind"), "account-alert");
    EXPECT_EQ(replies[1], (Json{{"ack", cursors[1]}, {"updates", parse(R"([
        {"kind": "note", "text": "skipped an item: entry"}])")}}));
    EXPECT_EQ(replies[2].at("ack"), cursors[2]);
    EXPECT_EQ(replies[2].at("updates")[0].at("kind"), "account-alert");
  }
  ASSERT_EQ(value_of(dispatch(ann, "stream_state", {{"open", false}})), nullptr);
  EXPECT_TRUE(test::inbox_items(*ann.client).empty());

  // The next connection starts with what came after: the first item it brings is a new one.
  // Without `account` the item goes through the guard.
  inject(ann, failed_delivery);
  ASSERT_EQ(value_of(dispatch(ann, "stream_state", {{"open", true}})), nullptr);
  Page again(ann);
  const Json item = again.next_item();
  EXPECT_EQ(std::count(cursors.begin(), cursors.end(), item.at("cursor").get<std::string>()), 0)
      << item.dump();
  const Json reply = value_of(dispatch(ann, "stream_items", {{"items", Json::array({item})}}));
  EXPECT_EQ(reply.at("ack"), item.at("cursor"));
}

// While the stream is open the inbox isn't polled: items wait for the stream.
TEST_F(StreamMethods, SyncPollsOnlyWhileTheStreamIsClosed) {
  inject(ann, failed_delivery);
  EXPECT_EQ(value_of(dispatch(ann, "stream_state", {{"open", true}})), nullptr);
  EXPECT_EQ(value_of(dispatch(ann, "sync", Json::object())), Json::array());
  EXPECT_EQ(test::inbox_items(*ann.client).size(), 1u);

  EXPECT_EQ(value_of(dispatch(ann, "stream_state", Json::object())), nullptr);
  const Json updates = value_of(dispatch(ann, "sync", Json::object()));
  ASSERT_EQ(updates.size(), 1u) << updates.dump();
  EXPECT_EQ(keys_of(updates[0]), (std::set<std::string>{"kind", "level", "text"}));
  EXPECT_EQ(updates[0].at("kind"), "account-alert");
  EXPECT_TRUE(test::inbox_items(*ann.client).empty());
}

TEST_F(StreamMethods, PresenceFramesFromTheStreamReachTheCore) {
  Page bobs(bob);
  client::profiles::set_presence(*ann.client, "busy", "at lunch", false);
  const Json frame = bobs.next("presence");
  const Json updates =
      value_of(dispatch(bob, "presence_frame", {{"account", bob.client->id}, {"frame", frame}}));
  EXPECT_EQ(updates, Json::array({{{"id", ann.client->id}, {"kind", "presence"}}}));
  EXPECT_EQ(bob.client->contact_presence.at(ann.client->id).state, "busy");

  // Going idle, then coming back: resuming sends the chosen presence again.
  client::profiles::set_presence(*ann.client, "away", "", true);
  EXPECT_EQ(value_of(dispatch(bob, "presence_frame", {{"frame", bobs.next("presence")}})).size(),
            1u);
  EXPECT_EQ(bob.client->contact_presence.at(ann.client->id).state, "away");
  EXPECT_EQ(value_of(dispatch(ann, "resume_presence", {{"account", ann.client->id}})), nullptr);
  EXPECT_EQ(value_of(dispatch(bob, "presence_frame", {{"frame", bobs.next("presence")}})).size(),
            1u);
  EXPECT_EQ(bob.client->contact_presence.at(ann.client->id).state, "busy");

  for (const char* m : {"presence_frame", "resume_presence", "stream_state"}) {
    const CommandResult r = dispatch(bob, m, {{"account", ann.client->id}});
    ASSERT_FALSE(r.ok()) << m;
    EXPECT_EQ(r.error(), "that stream belongs to another account") << m;
  }
}

TEST_F(StreamMethods, CallRowsRefuseWhatCantBeDoneInARealChat) {
  const std::string chat = "d:" + bob.client->id;
  const Json no_call = parse(R"({"call": null, "rings": [], "ongoing": []})");
  struct Case {
    const char* method;
    Json args;
    std::string error;  // empty: answers the call view with no call
  };
  // The test server offers no relay, and direct connections start off.
  const std::vector<Case> cases = {
      {"call_view", Json::object(), ""},
      {"call_start", Json::object(), "missing argument \"chat\""},
      {"call_start",
       {{"chat", chat}},
       "your homeserver has no call relay, and direct connections are off (they show your IP "
       "address to the other side)"},
      {"call_join", {{"chat", chat}}, "there's no call going on there"},
      {"call_answer", {{"chat", chat}}, "nothing is ringing there"},
      {"call_decline", {{"chat", chat}}, "nothing is ringing there"},
      {"call_hangup", Json::object(), ""},
      {"call_mute", {{"on", true}}, ""},
  };
  for (const Case& c : cases) {
    const CommandResult r = dispatch(ann, c.method, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.method << ": " << r.error();
      EXPECT_EQ(r.value(), no_call) << c.method;
    } else {
      ASSERT_FALSE(r.ok()) << c.method;
      EXPECT_EQ(r.error(), c.error) << c.method << " " << c.args.dump();
    }
  }
  // The refused start left no call behind, and sent Bob no ring.
  EXPECT_FALSE(ann.client->call_state.record);
  for (const Json& update : value_of(dispatch(bob, "sync", Json::object())))
    EXPECT_NE(update.at("kind"), "call") << update.dump();
  EXPECT_EQ(value_of(dispatch(bob, "call_view", Json::object())), no_call);

  // The direct-call setting is the account's and survives opening the folder again.
  EXPECT_EQ(value_of(dispatch(ann, "call_settings", Json::object())),
            parse(R"({"direct": false})"));
  EXPECT_EQ(value_of(dispatch(ann, "call_settings", {{"direct", true}})),
            parse(R"({"direct": true})"));
  AppCore reopened(dir / "ann");
  ASSERT_TRUE(open_profile(reopened).ok());
  EXPECT_EQ(value_of(dispatch(reopened, "call_settings", Json::object())),
            parse(R"({"direct": true})"));
}

}  // namespace
}  // namespace corvane::app
