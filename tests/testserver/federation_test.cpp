// Two corvane-testserver instances as each other's foreign homeserver: a group hubbed on the
// other server, contacts, presence, cards, media and reports across the two, every request
// made by each account to its own server only.

#include <gtest/gtest.h>

#include "core/platform/clock.h"
#include "crypto/random.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/deliveries.h"
#include "tests/testserver/support/stream_client.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

json::JsonValue on_hub(json::JsonValue delivery, std::string_view hub) {
  delivery.set("hub", hub);
  return delivery;
}

std::string stream_url(const RunningServer& server) {
  const std::string base = server.client_base();
  return "ws://" + base.substr(std::string("http://").size()) + "stream";
}

class FederationTest : public ::testing::Test {
 protected:
  FederationTest()
      : servers({"--db", (dir / "hs1.db").string()}, {"--db", (dir / "hs2.db").string()}),
        ann(register_account(servers.hs1, "ann")),
        bob(register_account(servers.hs2, "bob")) {}

  TempDir dir;
  TwoServers servers;
  TestAccount ann;  // on hs1.test
  TestAccount bob;  // on hs2.test
};

TEST_F(FederationTest, AGroupHubbedOnThePeerWorksThroughTheOwnServer) {
  TestGroup g;
  bob.api.request("POST", "groups/create", g.create_body());
  // Bob adds Ann: her Welcome crosses over to hs1.
  ASSERT_EQ(send_one(bob, commit_delivery(g, {bob.id}, "add ann", Welcome{{ann.id}, {1, 2}})),
            "sent");
  advance(g);
  std::vector<json::JsonValue> got = inbox_deliveries(ann);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::get_text(got[0], "mls"), "welcome");
  EXPECT_EQ(json::get_text(got[0], "from"), bob.id);
  ann.api.request("POST", "groups/register", object({{"group", json::JsonValue::bytes(g.id)}}));

  // Ann's message goes through hs1 to the hub, which relays it to Bob and back to her.
  ASSERT_EQ(send_one(ann, on_hub(message_delivery(g, {ann.id, bob.id}, "hi bob"), "hs2.test")),
            "sent");
  for (TestAccount* a : {&ann, &bob}) {
    const std::vector<json::JsonValue> all = inbox_deliveries(*a);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(json::get_text(all.back(), "mls"), "app");
    EXPECT_EQ(json::get_text(all.back(), "from"), ann.id);
  }

  // Her commit is ordered by the hub and receipted with the hub's key.
  ASSERT_EQ(send_one(ann, on_hub(commit_delivery(g, {ann.id, bob.id}, "ann's commit"), "hs2.test")),
            "sent");
  advance(g);
  const json::JsonValue commit = inbox_deliveries(bob).back();
  const signed_::SignedRecord receipt = signed_::parse(*json::get(commit, "receipt"));
  EXPECT_EQ(json::get_text(json::parse(receipt.b), "hub"), "hs2.test");
  const json::JsonValue hub_doc = ann.api.request("GET", "servers/hs2.test");
  EXPECT_EQ(*receipt.kid, json::get_text(json::get_array(hub_doc, "keys").at(0), "kid"));
  EXPECT_NO_THROW(signed_::verify(receipt, "commit-receipt",
                                  json::get_bytes(json::get_array(hub_doc, "keys").at(0), "pub")));

  // Catch-up and the stale-epoch refusal come from the hub too.
  const json::JsonValue caught =
      ann.api.request("GET", "groups/" + json::base64url(g.id) + "/commits?after=0&hub=hs2.test");
  const json::Array& items = json::get_array(caught, "items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::get_uint(items[0], "epoch"), 1u);
  // The hub knows who is in the group, and refuses anyone else asking through their server.
  TestAccount cat = register_account(servers.hs1, "cat");
  const api::ApiError outsider = refusal_of([&] {
    cat.api.request("GET", "groups/" + json::base64url(g.id) + "/commits?after=0&hub=hs2.test");
  });
  EXPECT_EQ(outsider.status, 403);
  EXPECT_EQ(outsider.code, "not-a-member");
  g.epoch = 1;
  const json::JsonValue late = on_hub(commit_delivery(g, {ann.id}, "late"), "hs2.test");
  g.epoch = 2;
  const api::ApiError stale = refusal_of([&] { send_one(ann, late); });
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.code, "stale-epoch");

  // Without the hub's name, as members send their messages, hs1 finds the peer that hubs it.
  ASSERT_EQ(send_one(ann, message_delivery(g, {ann.id, bob.id}, "no hub named")), "sent");
  const std::string_view sent = "no hub named";
  EXPECT_EQ(json::get_bytes(inbox_deliveries(bob).back(), "data"), Bytes(sent.begin(), sent.end()));
  // A group that no server hubs is still no group.
  TestGroup nowhere;
  EXPECT_EQ(refusal_of([&] { send_one(ann, message_delivery(nowhere, {bob.id}, "x")); }).code,
            "no-group");
}

TEST_F(FederationTest, ContactsAndPresenceCrossOver) {
  const std::string code = json::get_text(
      bob.api.request("POST", "invites/create", object({{"public", false}})), "code");
  const signed_::SignedRecord request =
      signed_::sign("contact-request",
                    object({{"from", ann.id},
                            {"to", bob.id},
                            {"invite", code},
                            {"nonce", json::JsonValue::bytes(crypto::random_bytes(16))},
                            {"ts", static_cast<std::int64_t>(platform::now())}}),
                    ann.device);
  ann.api.request("POST", "contacts/request", object({{"request", signed_::to_value(request)}}));
  const std::vector<json::JsonValue> notices = inbox_notices(bob);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(signed_::parse(*json::get(notices[0], "request")), request);
  EXPECT_EQ(json::get_array(notices[0], "chain").size(), 1u);

  bob.api.request("POST", "contacts/accept", object({{"id", ann.id}}));
  for (auto [a, other] : {std::pair{&ann, &bob}, std::pair{&bob, &ann}}) {
    const json::JsonValue list = a->api.request("GET", "contacts");
    const json::Array& items = json::get_array(list, "items");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(json::get_text(items[0], "id"), other->id);
    EXPECT_EQ(json::get_text(items[0], "state"), "contact");
  }
  // A contact's chain is found at the contact's home even when the asker names none, as a
  // device that has just joined the account must.
  const json::JsonValue chain = ann.api.request("GET", "chain/" + bob.id + "?home=");
  EXPECT_EQ(json::get_array(chain, "entries").size(), 1u);

  StreamClient stream(stream_url(servers.hs1));
  stream.send(object({{"t", "auth"}, {"token", *ann.api.token()}}));
  ASSERT_EQ(json::get_text(*stream.next(), "t"), "ready");
  bob.api.request("POST", "presence", object({{"state", "busy"}}));
  const std::optional<json::JsonValue> frame = stream.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(json::get_text(*frame, "t"), "presence");
  EXPECT_EQ(json::get_text(*frame, "id"), bob.id);
  EXPECT_EQ(json::get_text(*frame, "state"), "busy");

  // Blocking crosses over as well.
  ann.api.request("POST", "contacts/block", object({{"id", bob.id}}));
  const json::JsonValue bobs = bob.api.request("GET", "contacts");
  EXPECT_TRUE(json::get_array(bobs, "items").empty());
}

// The identity ID of an account that no server has.
std::string nobodys_id() {
  const auto [device, pub] = new_device();
  const signed_::SignedRecord genesis =
      make_genesis(device, "hs1.test", "nobody.hs1.test", platform::now());
  return identity::validate_chain({genesis}).back().state.id;
}

// Looking a chain up without naming a home, as a device does for a fellow member of a group
// who isn't a contact: the server answers for its own accounts, for the members of groups it
// hubs whose home it learnt, and otherwise asks each peer, which answers from its own data.
TEST_F(FederationTest, AChainIsFoundWithoutAHomeWhereverItsAccountLives) {
  TestAccount cat = register_account(servers.hs1, "cat");  // nobody's contact
  TestAccount dan = register_account(servers.hs2, "dan");  // nobody's contact either
  // Ann's group, hubbed on hs1, takes in Dan on hs2.
  TestGroup g;
  ann.api.request("POST", "groups/create", g.create_body());
  ASSERT_EQ(send_one(ann, commit_delivery(g, {ann.id}, "add dan", Welcome{{dan.id}, {1, 2}})),
            "sent");
  advance(g);

  const std::string nobody = nobodys_id();
  struct Case {
    const char* name;
    TestAccount* asker;
    std::string id;
    std::string code;  // empty: the chain is served
  };
  const Case cases[] = {
      {"an own account", &cat, ann.id, ""},
      {"a member of a hubbed group on the peer", &cat, dan.id, ""},
      {"an account of the peer", &cat, bob.id, ""},
      {"an account of the peer, asked there from here", &dan, cat.id, ""},
      {"an account nobody has", &cat, nobody, "no-account"},
      {"an account nobody has, asked at the peer", &dan, nobody, "no-account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "chain/" + c.id + "?home=";
    if (!c.code.empty()) {
      const api::ApiError e = refusal_of([&] { c.asker->api.request("GET", path); });
      EXPECT_EQ(e.status, 404);
      EXPECT_EQ(e.code, c.code);
      continue;
    }
    try {
      const json::JsonValue answer = c.asker->api.request("GET", path);
      identity::Chain entries;
      for (const json::JsonValue& v : json::get_array(answer, "entries"))
        entries.push_back(signed_::parse(v));
      EXPECT_EQ(identity::validate_chain(entries).back().state.id, c.id);
    } catch (const Error& e) {
      ADD_FAILURE() << "not served: " << e.message();
    }
  }

  // A look-up a peer forwarded is answered from the server's own data: Ann lives at the
  // forwarding server itself, so asking it back would only bounce between the two.
  const api::HttpResponse bounced =
      api::http_send("GET", servers.hs2.client_base() + "chain/" + ann.id + "?home=",
                     {{"Quendary-Forwarded", "hs1.test"}});
  EXPECT_EQ(bounced.status, 404);
  EXPECT_EQ(json::get_text(json::parse(std::span<const std::uint8_t>(bounced.body)), "error"),
            "no-account");

  // The hub knows where its member Dan lives, and says so when that home doesn't answer; of
  // an account it knows nothing about it can only say there is none.
  servers.hs2.stop();
  EXPECT_EQ(refusal_of([&] { cat.api.request("GET", "chain/" + dan.id + "?home="); }).code,
            "peer-unreachable");
  EXPECT_EQ(refusal_of([&] { cat.api.request("GET", "chain/" + bob.id + "?home="); }).code,
            "no-account");
}

TEST_F(FederationTest, CardsMediaAndReportsOfThePeer) {
  const signed_::SignedRecord card = signed_::sign(
      "profile",
      object({{"id", bob.id}, {"v", 1}, {"ts", static_cast<std::int64_t>(platform::now())}}),
      bob.device);
  bob.api.request("POST", "profile", object({{"profile", signed_::to_value(card)}}));
  const json::JsonValue fetched = ann.api.request("GET", "profile/" + bob.id + "?home=hs2.test");
  EXPECT_EQ(signed_::parse(*json::get(fetched, "profile")), card);
  EXPECT_EQ(refusal_of([&] { ann.api.request("GET", "profile/" + bob.id + "?home="); }).code,
            "no-account");

  const Bytes blob = crypto::random_bytes(5000);
  const Bytes id =
      json::get_bytes(bob.api.post_bytes("media/upload", "application/octet-stream", blob), "id");
  EXPECT_EQ(ann.api.get_bytes("media/hs2.test/" + json::base64url(id)), blob);
  const api::ApiError missing = refusal_of(
      [&] { ann.api.get_bytes("media/hs2.test/" + json::base64url(crypto::random_bytes(16))); });
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.code, "no-media");

  // A report to forward stays with Ann's server and reaches Bob's.
  const json::JsonValue report =
      object({{"reporter", ann.id}, {"reported", bob.id}, {"reason", "sends spam boats"}});
  ann.api.request("POST", "report", object({{"report", report}, {"forward", true}}));
  for (const char* db : {"hs1.db", "hs2.db"}) {
    SCOPED_TRACE(db);
    EXPECT_NE(db_dump(dir / db).find("sends spam boats"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::test
