/*
 * Checks both directions of presence: what the client announces and what it keeps from others.
 * Outgoing, set_presence() validates and sends a state and status, and stores them when the user
 * chose them, so that resume_presence() can send them again. Incoming, apply_presence_frame()
 * filters by sender and state, cleans the status, stores the result in contact_presence, and may
 * fetch a newer profile card. A stub server records the requests, and the tests compare those with
 * the client's memory and its saved profile.
 */
#include "core/client/profiles/presence.h"

#include <gtest/gtest.h>

#include "core/client/profiles/card.h"
#include "core/client/store/store.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::profiles {
namespace {

using json::JsonValue;
using test::error_of;

// Counts pieces, not bytes, so a two-byte character repeated 128 times is 128 characters in 256
// bytes. That is how the tests tell a character limit from a byte limit.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A homeserver that takes every presence, has no profile cards (or fails to serve them), and
// keeps what it was asked.
class Presences : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads the two status fields through `this` at each request, so a test can make
    // the server start failing halfway by assigning to them.
    stub.set_handler([this](const test::StubRequest& r) {
      if (r.target.starts_with("/client/v1/presence"))
        return test::StubResponse{
            presence_status, presence_status == 200 ? "{}" : "{\"error\":\"x\"}", {}, std::nullopt};
      return test::StubResponse{card_status, "{\"error\":\"no-profile\"}", {}, std::nullopt};
    });
    // Frames are kept for peers in the contact state alone, so the default sender needs this
    // entry.
    client.peers[contact] = Peer{"ann.hs1.test", std::nullopt, PeerState::contact};
  }

  // The bodies of the presence requests, in order.
  std::vector<std::string> sent() const {
    // Card fetches reach the same stub, so they are filtered out here; card_fetches() picks them
    // out by their own path.
    std::vector<std::string> out;
    for (const auto& r : stub.requests())
      if (r.target == "/client/v1/presence") out.push_back(r.body);
    return out;
  }
  std::size_t card_fetches() const {
    std::size_t n = 0;
    for (const auto& r : stub.requests()) n += r.target.starts_with("/client/v1/profile/");
    return n;
  }

  // Caches a card of version `v` directly. That version is what the "pv" of a later frame is
  // compared with.
  void hold_card(const std::string& id, std::uint64_t v) {
    JsonValue body = JsonValue::object();
    body.set("id", id);
    body.set("v", v);
    client.profiles[id] =
        parse_card(signed_::sign("profile", body, crypto::Secret(Bytes(32, 0x5a))));
  }

  // `members` are set last, so they can replace the defaults: passing {"state", "offline"}
  // overrides "away".
  JsonValue frame(std::string id, std::initializer_list<json::Member> members) const {
    JsonValue f = JsonValue::object();
    f.set("t", "presence");
    f.set("id", std::move(id));
    f.set("state", "away");
    for (const auto& [k, v] : members) f.set(k, v);
    return f;
  }

  int presence_status = 200;
  int card_status = 404;
  test::HttpStub stub;
  test::TempDir dir;
  Client client = test::offline_client(dir / "me", "me.hs1.test", stub.url());
  const std::string contact = test::fresh_identity_id();
};

TEST_F(Presences, SetChecksWhatIsSentAndSendsIt) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    const char* name;
    std::string state, status;
    std::string error;  // "" for a presence that is sent
    std::string body;   // what is sent
  };
  const Case cases[] = {
      {"a capital letter", "Away", "", "presence is available, online, away, busy, or offline", ""},
      {"an unknown state", "idle", "", "presence is available, online, away, busy, or offline", ""},
      {"offline like the others", "offline", "", "", R"({"state":"offline"})"},
      {"only blanks send no status", "busy", " \t ", "", R"({"state":"busy"})"},
      {"128 characters after trimming", "available", "  " + repeat(e_acute, 128) + " ", "",
       R"({"state":"available","status":")" + repeat(e_acute, 128) + "\"}"},
      {"129 characters", "away", repeat(e_acute, 129), "a status message is at most 128 characters",
       ""},
  };
  for (const Case& c : cases) {
    // Requests pile up over the loop, so each case compares with the count just before it.
    const std::size_t before = sent().size();
    // The last argument is false for a choice made by the user and true for an automatic change.
    EXPECT_EQ(error_of([&] { set_presence(client, c.state, c.status, false); }), c.error) << c.name;
    const std::vector<std::string> now = sent();
    if (c.error.empty()) {
      ASSERT_EQ(now.size(), before + 1) << c.name;
      EXPECT_EQ(now.back(), c.body) << c.name;
    } else {
      EXPECT_EQ(now.size(), before) << c.name;
    }
  }
  // The 128-character case was the last one accepted. The refused one after it left the stored
  // presence alone.
  EXPECT_EQ(client.presence, (Presence{"available", repeat(e_acute, 128)}));
}

TEST_F(Presences, OnlyTheUsersChoiceIsStoredAndResumed) {
  set_presence(client, "busy", " in a meeting ", false);
  // Read back from disk: the status was trimmed before it was saved, as it was before it was sent.
  EXPECT_EQ(store::load_profile(client.folder).presence, (Presence{"busy", "in a meeting"}));

  // An automatic change goes out, but the choice stays, in memory and on disk.
  set_presence(client, "away", "", true);
  EXPECT_EQ(client.presence, (Presence{"busy", "in a meeting"}));
  EXPECT_EQ(store::load_profile(client.folder).presence, (Presence{"busy", "in a meeting"}));

  // Sends the choice held in client.presence, which is why the automatic "away" must not overwrite
  // it. Otherwise the third body below would be "away" again.
  resume_presence(client);
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"state":"busy","status":"in a meeting"})",
                                              R"({"state":"away"})",
                                              R"({"state":"busy","status":"in a meeting"})"}));

  // A refused presence isn't stored.
  presence_status = 400;
  EXPECT_NE(error_of([&] { set_presence(client, "online", "", false); }), "");
  EXPECT_EQ(client.presence, (Presence{"busy", "in a meeting"}));
}

TEST_F(Presences, AStoredPresenceThatCouldNotHaveBeenSetReadsAsANewClients) {
  struct Case {
    const char* name;
    Presence stored, loaded;
  };
  // State and status are judged separately. A bad state falls back to "online" and keeps its
  // status; an overlong status is dropped whole, not cut, and the state stays.
  const Case cases[] = {
      {"a chosen one", {"away", "lunch"}, {"away", "lunch"}},
      {"an unknown state", {"Away", "lunch"}, {"online", "lunch"}},
      {"a status too long", {"busy", repeat("x", 129)}, {"busy", ""}},
  };
  for (const Case& c : cases) {
    // Assigned directly, since set_presence() would refuse the bad values before they reached the
    // disk.
    client.presence = c.stored;
    store::save_profile(client);
    EXPECT_EQ(store::load_profile(client.folder).presence, c.loaded) << c.name;
  }
}

TEST_F(Presences, FramesAreKeptForContactsOnly) {
  const std::string stranger = test::fresh_identity_id();
  const std::string asking = test::fresh_identity_id();
  const std::string blocked = test::fresh_identity_id();
  client.peers[asking] = Peer{"", std::nullopt, PeerState::pending_in};
  client.peers[blocked] = Peer{"", std::nullopt, PeerState::blocked};
  struct Case {
    const char* name;
    std::string id;
    JsonValue frame;
  };
  // The "pv" of 9 would call for a card fetch if a frame were accepted, as no card is cached here.
  // The last case comes from a real contact, so its state alone is what refuses it.
  const Case cases[] = {
      {"the own account", client.id, frame(client.id, {{"pv", 9}})},
      {"a stranger", stranger, frame(stranger, {{"pv", 9}})},
      {"someone asking to be a contact", asking, frame(asking, {{"pv", 9}})},
      {"someone blocked", blocked, frame(blocked, {{"pv", 9}})},
      {"a state outside the five", contact, frame(contact, {{"state", "Away"}, {"pv", 9}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_presence_frame(client, c.frame), std::nullopt) << c.name;
    EXPECT_FALSE(client.contact_presence.contains(c.id)) << c.name;
  }
  EXPECT_EQ(card_fetches(), 0u);
  EXPECT_TRUE(stub.requests().empty());

  // A missing field is an error, whereas an unwanted frame is dropped quietly. The empty object is
  // reported for "id", so the id is read before the state.
  JsonValue no_state = JsonValue::object();
  no_state.set("id", contact);
  EXPECT_EQ(error_of([&] { apply_presence_frame(client, no_state); }),
            "missing text field \"state\"");
  EXPECT_EQ(error_of([&] { apply_presence_frame(client, JsonValue::object()); }),
            "missing text field \"id\"");
}

TEST_F(Presences, AContactsFrameIsStoredCleaned) {
  // U+202E in UTF-8, which makes the text after it display from right to left.
  const std::string rlo = "\xE2\x80\xAE";
  struct Case {
    const char* name;
    JsonValue frame;
    ContactPresence kept;
  };
  // Unlike set_presence(), which refuses a status that is too long, an incoming one is cut to 128
  // characters. An optional member of the wrong type, or a negative time, falls back to empty or 0
  // without losing the frame. The split literal keeps the "b" out of the hex escape, which would
  // otherwise read as \x01b.
  const Case cases[] = {
      {"every member",
       frame(contact, {{"status", "lunch"}, {"ts", 1'700'000'000}}),
       {"away", "lunch", 1'700'000'000}},
      {"an override and a final line feed",
       frame(contact, {{"status", rlo + "evil\n"}}),
       {"away", "evil", 0}},
      {"controls dropped, white space trimmed",
       frame(contact, {{"status",
                        " \ta\x01"
                        "b\xC2\x85 "}}),
       {"away", "ab", 0}},
      {"cut to 128 characters",
       frame(contact, {{"status", repeat("\xC3\xA9", 130)}}),
       {"away", repeat("\xC3\xA9", 128), 0}},
      {"a status that isn't text", frame(contact, {{"status", 5}, {"ts", -3}}), {"away", "", 0}},
      {"a time that isn't a number", frame(contact, {{"ts", "12"}}), {"away", "", 0}},
      {"offline", frame(contact, {{"state", "offline"}, {"ts", 4}}), {"offline", "", 4}},
  };
  for (const Case& c : cases) {
    const auto event = apply_presence_frame(client, c.frame);
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(std::get<event::Presence>(*event).id, contact) << c.name;
    // The cases share one entry. The second has no time and keeps 0 although the first stored one,
    // so a frame replaces the entry and isn't merged into it.
    const ContactPresence& kept = client.contact_presence.at(contact);
    EXPECT_EQ(kept.state, c.kept.state) << c.name;
    EXPECT_EQ(kept.status, c.kept.status) << c.name;
    EXPECT_EQ(kept.ts, c.kept.ts) << c.name;
  }
}

TEST_F(Presences, ANewerCardVersionIsFetchedOncePerVersion) {
  hold_card(contact, 3);
  struct Step {
    const char* name;
    JsonValue pv;
    std::size_t fetches;  // after the step
  };
  // The steps build on each other, so their order matters. With version 3 cached, 4 is fetched
  // once. The 404 leaves the card at 3, yet 4 isn't asked for again, so the version asked for must
  // be remembered apart from the cached one. 6 is above both and fetches again.
  const Step steps[] = {
      {"no version", JsonValue(), 0},
      {"the cached version", JsonValue(3), 0},
      {"an older one", JsonValue(2), 0},
      {"a version that isn't a number", JsonValue("9"), 0},
      {"a negative version", JsonValue(-4), 0},
      {"one above the cached", JsonValue(4), 1},
      // The server didn't have that card: repeating the version asks no more.
      {"the same again", JsonValue(4), 1},
      {"and again", JsonValue(4), 1},
      {"a newer one still", JsonValue(6), 2},
  };
  for (const Step& s : steps) {
    JsonValue f = frame(contact, {});
    // A null stands for a frame without the member.
    if (!s.pv.is_null()) f.set("pv", s.pv);
    EXPECT_TRUE(apply_presence_frame(client, f)) << s.name;
    EXPECT_EQ(card_fetches(), s.fetches) << s.name;
  }

  // Without a cached card any version above 0 fetches; a failing fetch fails no frame.
  const std::string other = test::fresh_identity_id();
  client.peers[other] = Peer{"bob.hs1.test", std::nullopt, PeerState::contact};
  card_status = 500;
  EXPECT_TRUE(apply_presence_frame(client, frame(other, {{"pv", 0}})));
  EXPECT_EQ(card_fetches(), 2u);
  EXPECT_TRUE(apply_presence_frame(client, frame(other, {{"pv", 1}})));
  EXPECT_EQ(card_fetches(), 3u);
  // Even after a 500 the same version isn't tried again; the frame is still applied.
  EXPECT_TRUE(apply_presence_frame(client, frame(other, {{"pv", 1}})));
  EXPECT_EQ(card_fetches(), 3u);
}

}  // namespace
}  // namespace corvane::client::profiles
