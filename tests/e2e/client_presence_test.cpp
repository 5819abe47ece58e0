// Presence between two test servers: set by one account, passed by the servers to the live
// stream of a contact on the other server, and applied there as the page hands frames over.
#include <gtest/gtest.h>

#include "core/client/inbox.h"
#include "core/client/profiles/presence.h"
#include "core/client/profiles/profiles.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/stream_client.h"

namespace corvane::client {
namespace {

using json::JsonValue;
using profiles::PictureChange;

std::string kind_of(const JsonValue& frame) {
  const JsonValue* t = json::get(frame, "t");
  return t && t->as_text() ? *t->as_text() : "";
}

// An account's live stream as the page holds it: inbox items go to the core as pushed items
// and are acknowledged, presence frames are handed over one by one.
class LiveStream {
 public:
  explicit LiveStream(Client& client) : client_(client), ws_(stream_url(client).url) {
    JsonValue auth = JsonValue::object();
    auth.set("t", "auth");
    auth.set("token", stream_url(client).token);
    ws_.send(auth);
    const std::optional<JsonValue> ready = ws_.next();
    if (!ready || kind_of(*ready) != "ready") throw std::runtime_error("the stream isn't ready");
  }

  // The next presence frame, the items before it applied on the way.
  JsonValue next_presence() {
    for (;;) {
      std::optional<JsonValue> frame = ws_.next();
      if (!frame) throw std::runtime_error("the stream closed");
      if (kind_of(*frame) == "presence") return *frame;
      if (kind_of(*frame) != "item") continue;
      const PushedResult pushed =
          process_pushed_items(client_, json::Array{*json::get(*frame, "item")});
      if (pushed.ack) {
        JsonValue ack = JsonValue::object();
        ack.set("t", "ack");
        ack.set("upto", *pushed.ack);
        ws_.send(ack);
      }
    }
  }

  // The next presence frame, applied.
  std::optional<ClientEvent> apply_next() {
    return profiles::apply_presence_frame(client_, next_presence());
  }

 private:
  Client& client_;
  test::StreamClient ws_;
};

ContactPresence seen(const Client& c, const std::string& id) {
  const auto it = c.contact_presence.find(id);
  return it == c.contact_presence.end() ? ContactPresence{} : it->second;
}

// Ann on hs1 has a card and is Bob's contact on hs2; Dan on hs1 knows neither.
class Presences : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    profiles::publish(ann.client, "Ann", "", {}, PictureChange{PictureChange::Keep{}}, false);
    test::become_contacts(ann.client, bob.client);
    profiles::fetch_profile(bob.client, ann.id, true);
    store::save_profile(bob.client);
  }

  Registration make(const test::RunningServer& server, std::string_view name) {
    return register_account(dir / std::string(name), server.url(), name, std::nullopt);
  }

  test::TempDir dir;
  test::TwoServers servers;
  Registration ann = make(servers.hs1, "ann");
  Registration bob = make(servers.hs2, "bob");
  Registration dan = make(servers.hs1, "dan");
};

TEST_F(Presences, AChosenPresenceIsStoredAndAnAutomaticOneOnlySent) {
  LiveStream bobs(bob.client);

  const std::uint64_t before = platform::now();
  profiles::set_presence(ann.client, "busy", " at lunch ", false);
  const auto event = bobs.apply_next();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<event::Presence>(*event).id, ann.id);
  const ContactPresence busy = seen(bob.client, ann.id);
  EXPECT_EQ(busy.state, "busy");
  EXPECT_EQ(busy.status, "at lunch");
  EXPECT_GE(busy.ts, before);
  EXPECT_EQ(store::load_profile(ann.client.folder).presence, (Presence{"busy", "at lunch"}));

  // Going idle is sent, but what Ann chose stays hers, in the profile too.
  profiles::set_presence(ann.client, "away", "", true);
  ASSERT_TRUE(bobs.apply_next());
  EXPECT_EQ(seen(bob.client, ann.id).state, "away");
  EXPECT_EQ(seen(bob.client, ann.id).status, "");
  EXPECT_EQ(ann.client.presence, (Presence{"busy", "at lunch"}));
  EXPECT_EQ(store::load_profile(ann.client.folder).presence, (Presence{"busy", "at lunch"}));

  // Coming back sends the chosen one again.
  profiles::resume_presence(ann.client);
  ASSERT_TRUE(bobs.apply_next());
  EXPECT_EQ(seen(bob.client, ann.id).state, "busy");
  EXPECT_EQ(seen(bob.client, ann.id).status, "at lunch");
}

TEST_F(Presences, AFrameNamingANewerCardFetchesAndSavesIt) {
  LiveStream bobs(bob.client);
  ASSERT_EQ(profiles::cached_profile(bob.client, ann.id)->v, 1u);
  profiles::publish(ann.client, "Ann B.", "", {}, PictureChange{PictureChange::Keep{}}, false);
  profiles::set_presence(ann.client, "online", "", false);
  const JsonValue frame = bobs.next_presence();
  EXPECT_EQ(json::get_uint(frame, "pv"), 2u);
  ASSERT_TRUE(profiles::apply_presence_frame(bob.client, frame));
  EXPECT_EQ(profiles::display_name(bob.client, ann.id), "Ann B.");
  EXPECT_EQ(profiles::display_name(store::load_profile(bob.client.folder), ann.id), "Ann B.");

  // The same frame reaching someone Ann isn't a contact of changes nothing there and makes
  // that device fetch nothing.
  EXPECT_EQ(profiles::apply_presence_frame(dan.client, frame), std::nullopt);
  EXPECT_TRUE(dan.client.contact_presence.empty());
  EXPECT_FALSE(dan.client.profiles.contains(ann.id));
}

}  // namespace
}  // namespace corvane::client
