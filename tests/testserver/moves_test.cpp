// Accounts moving from hs1.test to hs2.test: the new home's check and real registration of a
// move, and what the old home does for the account once the new home confirmed it.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/platform/clock.h"
#include "crypto/random.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/deliveries.h"
#include "tests/testserver/support/stream_client.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

identity::Chain chain_of(TestAccount& a) {
  identity::Chain out;
  const json::JsonValue answer = a.api.request("GET", "chain/" + a.id);
  for (const json::JsonValue& v : json::get_array(answer, "entries")) {
    out.push_back(signed_::parse(v));
  }
  return out;
}

signed_::SignedRecord next_entry(const TestAccount& a, const identity::Chain& chain,
                                 std::string_view home, std::string_view handle,
                                 const crypto::Secret* signer = nullptr) {
  const identity::ChainState newest = identity::validate_steps(chain);
  identity::ChainEntry entry;
  entry.seq = newest.seq + 1;
  entry.ts = platform::now();
  entry.ops = {identity::op::set_home(home), identity::op::set_handle(handle)};
  entry.id = a.id;
  entry.prev = newest.digest;
  return identity::sign_entry(entry, signer ? *signer : a.device);
}

std::vector<std::string> contact_ids(std::initializer_list<const TestAccount*> accounts) {
  std::vector<std::string> out;
  for (const TestAccount* a : accounts) out.push_back(a->id);
  return out;
}

// The body of a "move" record for the chain ending in `last`.
json::JsonValue move_body(const TestAccount& a, const signed_::SignedRecord& last,
                          const std::vector<std::string>& contacts = {},
                          const std::vector<Bytes>& groups = {}) {
  json::JsonValue c = json::JsonValue::array();
  for (const std::string& id : contacts) c.push(id);
  json::JsonValue g = json::JsonValue::array();
  for (const Bytes& id : groups) g.push(json::JsonValue::bytes(id));
  return object({{"id", a.id},
                 {"server", "hs2.test"},
                 {"head", json::JsonValue::bytes(signed_::digest(last))},
                 {"ts", static_cast<std::int64_t>(platform::now())},
                 {"contacts", c},
                 {"groups", g}});
}

// Distinct identity IDs nobody has.
json::JsonValue many_ids(std::size_t count) {
  json::JsonValue ids = json::JsonValue::array();
  for (std::size_t i = 0; i < count; ++i) ids.push(identity::id_of(std::to_string(i)));
  return ids;
}

json::JsonValue with(json::JsonValue v, const char* key, json::JsonValue value) {
  v.set(key, std::move(value));
  return v;
}

json::JsonValue register_body(const identity::Chain& chain, const signed_::SignedRecord& move,
                              std::string_view invite, bool check) {
  json::JsonValue entries = json::JsonValue::array();
  for (const signed_::SignedRecord& e : chain) entries.push(signed_::to_value(e));
  json::JsonValue body = object(
      {{"chain", entries}, {"move", signed_::to_value(move)}, {"invite", std::string(invite)}});
  if (check) body.set("check", true);
  return body;
}

std::string open_invite(const RunningServer& server) {
  api::ApiClient anonymous(server.url(), "");
  return json::get_text(anonymous.discover(), "invite");
}

json::JsonValue post_register(const RunningServer& server, const json::JsonValue& body) {
  api::ApiClient anonymous(server.url(), "");
  return anonymous.request("POST", "register", body);
}

std::string make_invite(TestAccount& a) {
  return json::get_text(a.api.request("POST", "invites/create", object({{"public", false}})),
                        "code");
}

void ask(TestAccount& from, const TestAccount& to, const std::string& code) {
  const signed_::SignedRecord request = contact_request_record(from, to.id, code, platform::now());
  from.api.request("POST", "contacts/request", object({{"request", signed_::to_value(request)}}));
}

void befriend(TestAccount& a, TestAccount& b) {
  ask(a, b, make_invite(b));
  b.api.request("POST", "contacts/accept", object({{"id", a.id}}));
}

std::map<std::string, std::string> contacts_of(api::ApiClient& api) {
  std::map<std::string, std::string> states;
  const json::JsonValue answer = api.request("GET", "contacts");
  for (const json::JsonValue& item : json::get_array(answer, "items")) {
    states[json::get_text(item, "id")] = json::get_text(item, "state");
  }
  return states;
}

json::JsonValue link_delivery(const std::string& to, std::string_view data) {
  return object({{"id", json::JsonValue::bytes(crypto::random_bytes(16))},
                 {"kind", "link"},
                 {"to", json::Array{to}},
                 {"data", bytes_value(data)}});
}

std::vector<std::string> delivered_data(api::ApiClient& api) {
  std::vector<std::string> out;
  const json::JsonValue answer = api.request("GET", "inbox");
  for (const json::JsonValue& item : json::get_array(answer, "items")) {
    if (const json::JsonValue* d = json::get(item, "delivery")) {
      const Bytes data = json::get_bytes(*d, "data");
      out.emplace_back(data.begin(), data.end());
    }
  }
  return out;
}

std::string stream_url(const RunningServer& server) {
  const std::string base = server.client_base();
  return "ws://" + base.substr(std::string("http://").size()) + "stream";
}

class MovesTest : public ::testing::Test {
 protected:
  MovesTest()
      : servers({"--db", (dir / "hs1.db").string()}, {"--db", (dir / "hs2.db").string()}),
        ann(register_account(servers.hs1, "ann")) {}

  // Ann's chain on hs1 followed by the entry that moves her to hs2 as @{handle}.
  std::pair<identity::Chain, signed_::SignedRecord> moving_chain(
      std::string_view handle = "ann.hs2.test") {
    identity::Chain chain = chain_of(ann);
    const signed_::SignedRecord entry = next_entry(ann, chain, "hs2.test", handle);
    chain.push_back(entry);
    return {chain, entry};
  }

  // Records the move on hs1, registers it on hs2 and signs Ann in there.
  api::ApiClient move_ann(const std::vector<std::string>& contacts = {},
                          const std::vector<Bytes>& groups = {}) {
    const auto [chain, entry] = moving_chain();
    ann.api.request("POST", "chain/append", object({{"entry", signed_::to_value(entry)}}));
    const signed_::SignedRecord move =
        signed_::sign("move", move_body(ann, entry, contacts, groups), ann.device);
    const json::JsonValue answer =
        post_register(servers.hs2, register_body(chain, move, open_invite(servers.hs2), false));
    EXPECT_EQ(json::get_text(answer, "id"), ann.id);
    EXPECT_EQ(json::get_text(answer, "handle"), "ann.hs2.test");
    api::ApiClient there(servers.hs2.url(), "");
    sign_in(there, ann.id, ann.device, "hs2.test");
    return there;
  }

  TempDir dir;
  TwoServers servers;
  TestAccount ann;  // on hs1.test until she moves
};

TEST_F(MovesTest, ACheckStoresNothingAndBadMovesAreRefused) {
  TestAccount bob = register_account(servers.hs2, "bob");
  const std::string invite = open_invite(servers.hs2);
  const auto [chain, entry] = moving_chain();
  const json::JsonValue good_body = move_body(ann, entry);
  auto move = [&](const json::JsonValue& body) { return signed_::sign("move", body, ann.device); };

  const std::string hs1_before = db_dump(dir / "hs1.db");
  const std::string hs2_before = db_dump(dir / "hs2.db");
  EXPECT_EQ(json::to_text(
                post_register(servers.hs2, register_body(chain, move(good_body), invite, true))),
            "{}");
  EXPECT_EQ(db_dump(dir / "hs2.db"), hs2_before) << "a check stores nothing";
  EXPECT_EQ(db_dump(dir / "hs1.db"), hs1_before);

  auto call = [&](identity::Chain c, signed_::SignedRecord m, std::string code, bool check) {
    return
        [this, c, m, code, check] { post_register(servers.hs2, register_body(c, m, code, check)); };
  };
  auto checked = [&](const json::JsonValue& body) { return call(chain, move(body), invite, true); };
  const identity::Chain unmoved = chain_of(ann);
  identity::Chain elsewhere = unmoved;
  elsewhere.push_back(next_entry(ann, unmoved, "hs3.test", "ann.hs3.test"));
  const crypto::Secret stranger = new_device().first;
  identity::Chain forged = unmoved;
  forged.push_back(next_entry(ann, unmoved, "hs2.test", "ann.hs2.test", &stranger));
  auto moved_as = [&](std::string_view handle) {
    const auto [c, e] = moving_chain(handle);
    return call(c, move(move_body(ann, e)), invite, true);
  };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::uint16_t status;
    const char* code;
  };
  const Case cases[] = {
      {"a move signed by a key that isn't a device",
       call(chain, signed_::sign("move", good_body, stranger), invite, true), 403,
       "not-a-device"},
      {"a head that isn't the last entry",
       checked(with(good_body, "head", json::JsonValue::bytes(signed_::digest(chain[0])))), 400,
       "bad-record"},
      {"a move to another server", checked(with(good_body, "server", "hs3.test")), 400,
       "wrong-server"},
      {"a move for another account", checked(with(good_body, "id", bob.id)), 400, "bad-record"},
      {"a record of another type", call(chain, signed_::sign("moving", good_body, ann.device),
                                        invite, true),
       400, "bad-record"},
      {"a move from long ago",
       checked(with(good_body, "ts", static_cast<std::int64_t>(platform::now() - 3600))), 401,
       "clock-skew"},
      {"contacts naming the mover", checked(with(good_body, "contacts", json::Array{ann.id})),
       400, "bad-request"},
      {"contacts naming one twice",
       checked(with(good_body, "contacts", json::Array{bob.id, bob.id})), 400, "bad-request"},
      {"a group ID of 31 bytes",
       checked(with(good_body, "groups", json::Array{json::JsonValue::bytes(Bytes(31, 1))})),
       400, "bad-request"},
      {"a move body with a member of its own", checked(with(good_body, "note", "x")), 400,
       "bad-request"},
      {"check given as false",
       [&] {
         json::JsonValue b = register_body(chain, move(good_body), invite, false);
         b.set("check", false);
         post_register(servers.hs2, b);
       },
       400, "bad-request"},
      {"an empty chain", call({}, move(good_body), invite, true), 400, "bad-request"},
      {"a chain of 1001 entries", call(identity::Chain(1001, chain[0]), move(good_body), invite, true),
       400, "bad-request"},
      {"5001 contacts", checked(with(good_body, "contacts", many_ids(5001))), 400, "bad-request"},
      {"a chain that doesn't move",
       call(unmoved, move(move_body(ann, unmoved.back())), invite, true), 400, "wrong-server"},
      {"a chain that moves elsewhere",
       call(elsewhere, move(move_body(ann, elsewhere.back())), invite, true), 400,
       "wrong-server"},
      {"a move entry signed by a stranger",
       call(forged, move(move_body(ann, forged.back())), invite, true), 400, "bad-chain"},
      {"a handle of the old server", moved_as("ann.hs1.test"), 400, "bad-handle"},
      {"a handle taken here", moved_as("bob.hs2.test"), 409, "handle-taken"},
      {"an unknown invite", call(chain, move(good_body), "nope", true), 403, "bad-invite"},
      {"a real registration before the old home has the entry",
       call(chain, move(good_body), invite, false), 409, "move-not-recorded"},
  };
  expect_refused_unchanged(cases, dir / "hs2.db");
  EXPECT_EQ(chain_of(ann).size(), 1u);
}

TEST_F(MovesTest, ACheckLeavesAOneUseInviteForTheRealRegistration) {
  TwoServers invite_only({}, {"--registration", "invite"});
  TestAccount cat = register_account(invite_only.hs1, "cat");
  const auto [status, made] = invite_only.hs2.admin("invites", object({{"uses", 1}}));
  ASSERT_EQ(status, 200);
  const std::string code = json::get_text(made, "code");
  identity::Chain chain = chain_of(cat);
  const signed_::SignedRecord entry = next_entry(cat, chain, "hs2.test", "cat.hs2.test");
  chain.push_back(entry);
  const signed_::SignedRecord move = signed_::sign("move", move_body(cat, entry), cat.device);
  post_register(invite_only.hs2, register_body(chain, move, code, true));
  post_register(invite_only.hs2, register_body(chain, move, code, true));
  cat.api.request("POST", "chain/append", object({{"entry", signed_::to_value(entry)}}));
  EXPECT_EQ(json::get_text(post_register(invite_only.hs2, register_body(chain, move, code, false)),
                           "handle"),
            "cat.hs2.test");
}

TEST_F(MovesTest, ARegistrationBringsTheAgreedContactsAndTheGroups) {
  TestAccount bob = register_account(servers.hs1, "bob");
  TestAccount carol = register_account(servers.hs2, "carol");
  TestAccount dave = register_account(servers.hs1, "dave");
  TestAccount erin = register_account(servers.hs2, "erin");
  TestAccount fred = register_account(servers.hs1, "fred");
  befriend(ann, bob);
  befriend(carol, ann);
  ask(ann, dave, make_invite(dave));  // Ann waits for Dave's answer
  ask(fred, ann, make_invite(ann));   // Fred waits for Ann's
  const Bytes g1(32, 1), g2(32, 2), g3(32, 3);

  // Erin and Fred are listed too, but their sides don't have Ann as she claims.
  api::ApiClient there = move_ann(contact_ids({&bob, &carol, &dave, &erin, &fred}), {g1, g2});
  EXPECT_EQ(contacts_of(there),
            (std::map<std::string, std::string>{
                {bob.id, "contact"}, {carol.id, "contact"}, {dave.id, "pending-out"}}));
  for (const Bytes& g : {g1, g2}) {
    there.request("POST", "groups/unregister", object({{"group", json::JsonValue::bytes(g)}}));
  }
  EXPECT_EQ(
      refusal_of([&] {
        there.request("POST", "groups/unregister", object({{"group", json::JsonValue::bytes(g3)}}));
      }).code,
      "not-registered");

  // Dave's answer reaches her at her new home.
  dave.api.request("POST", "contacts/accept", object({{"id", ann.id}}));
  EXPECT_EQ(contacts_of(there)[dave.id], "contact");
  // And so does Bob's leaving.
  bob.api.request("POST", "contacts/remove", object({{"id", ann.id}}));
  EXPECT_FALSE(contacts_of(there).contains(bob.id));
}

TEST_F(MovesTest, ARepeatedRegistrationIsAnsweredAgainAndAnotherChainIsRefused) {
  const auto [chain, entry] = moving_chain();
  ann.api.request("POST", "chain/append", object({{"entry", signed_::to_value(entry)}}));
  const signed_::SignedRecord move = signed_::sign("move", move_body(ann, entry), ann.device);
  const std::string invite = open_invite(servers.hs2);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const json::JsonValue answer =
        post_register(servers.hs2, register_body(chain, move, invite, false));
    EXPECT_EQ(json::get_text(answer, "id"), ann.id);
    EXPECT_EQ(json::get_text(answer, "handle"), "ann.hs2.test");
  }
  // The same account with a chain that went another way.
  identity::Chain other(chain.begin(), chain.end() - 1);
  const signed_::SignedRecord second = next_entry(ann, other, "hs2.test", "ann2.hs2.test");
  other.push_back(second);
  const api::ApiError e = refusal_of([&] {
    post_register(servers.hs2,
                  register_body(other, signed_::sign("move", move_body(ann, second), ann.device),
                                invite, false));
  });
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.code, "account-exists");
}

TEST_F(MovesTest, TheOldHomeHandsTheAccountsTrafficOnAndKeepsItsOldSessionsToReading) {
  TestAccount bob = register_account(servers.hs1, "bob");
  befriend(bob, ann);
  api::ApiClient there = move_ann(contact_ids({&bob}));

  // Deliveries and presence from the old home reach the new one.
  ASSERT_EQ(send_one(bob, link_delivery(ann.id, "after the move")), "sent");
  EXPECT_EQ(delivered_data(there), std::vector<std::string>{"after the move"});
  EXPECT_TRUE(delivered_data(ann.api).empty()) << "nothing lands in the old inbox";
  StreamClient stream(stream_url(servers.hs2));
  stream.send(object({{"t", "auth"}, {"token", *there.token()}}));
  ASSERT_EQ(json::get_text(*stream.next(), "t"), "ready");
  bob.api.request("POST", "presence", object({{"state", "busy"}}));
  // The delivery above comes first, as a pending inbox item.
  std::optional<json::JsonValue> frame = stream.next();
  while (frame && json::get_text(*frame, "t") != "presence") frame = stream.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(json::get_text(*frame, "id"), bob.id);
  EXPECT_EQ(json::get_text(*frame, "state"), "busy");

  // The old handle is gone; the new one resolves to the new home, from either server.
  EXPECT_EQ(refusal_of([&] { bob.api.request("GET", "resolve/ann.hs1.test"); }).code, "no-account");
  EXPECT_EQ(json::get_text(bob.api.request("GET", "resolve/ann.hs2.test"), "home"), "hs2.test");

  // The old session may still read its chain, inbox and keys, and nothing else.
  EXPECT_EQ(chain_of(ann).size(), 2u);
  ann.api.request("GET", "inbox");
  ann.api.request("GET", "account/keys");
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    json::JsonValue body;
  };
  const Case cases[] = {
      {"contacts", "GET", "contacts", {}},
      {"presence", "POST", "presence", object({{"state", "online"}})},
      {"account data", "GET", "account/data", {}},
      {"a backup list", "GET", "backup/list", {}},
      {"a send", "POST", "send", object({{"deliveries", json::Array{link_delivery(bob.id, "x")}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const api::ApiError e = refusal_of([&] {
      if (c.body.as_object()) {
        ann.api.request(c.method, c.path, c.body);
      } else {
        ann.api.request(c.method, c.path);
      }
    });
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.code, "moved");
  }
}

TEST_F(MovesTest, AThirdServerThatOnlyKnowsTheOldHomeStillReachesTheAccount) {
  // hs3.test knows hs1.test alone; hs1.test knows both.
  const std::uint16_t port3 = RunningServer::free_port();
  RunningServer hs3({"--listen", "127.0.0.1:" + std::to_string(port3), "--name", "hs3.test",
                     "--peer", "hs1.test=" + servers.hs1.url()});
  servers.hs1.stop();
  RunningServer hs1({"--listen", "127.0.0.1:" + std::to_string(servers.port1), "--name", "hs1.test",
                     "--db", (dir / "hs1.db").string(), "--peer", "hs2.test=" + servers.hs2.url(),
                     "--peer", "hs3.test=" + hs3.url()});
  TestAccount carol = register_account(hs3, "carol");
  TestAccount cat = register_account(hs1, "cat");
  sign_in(ann.api, ann.id, ann.device, "hs1.test");
  api::ApiClient there = move_ann();

  ASSERT_EQ(send_one(carol, link_delivery(ann.id, "through the old home")), "sent");
  EXPECT_EQ(delivered_data(there), std::vector<std::string>{"through the old home"});
  EXPECT_TRUE(inbox_notices(carol).empty()) << "nothing failed to arrive";
  // The old home's other accounts are reached as before.
  ASSERT_EQ(send_one(carol, link_delivery(cat.id, "to cat")), "sent");
  EXPECT_EQ(delivered_data(cat.api), std::vector<std::string>{"to cat"});
}

TEST_F(MovesTest, AnUnconfirmedMoveLeavesTheAccountAtItsOldHome) {
  TestAccount bob = register_account(servers.hs1, "bob");
  const auto [chain, entry] = moving_chain();
  ann.api.request("POST", "chain/append", object({{"entry", signed_::to_value(entry)}}));

  // A peer that merely says so isn't the new home until the chain here names it.
  TestAccount cat = register_account(servers.hs1, "cat");
  const std::string body = json::to_text(object({{"id", cat.id}}));
  const api::HttpResponse forged = api::http_send(
      "POST", servers.hs1.client_base() + "peer/moved",
      {{"Content-Type", "application/quendary+json"}, {"Quendary-Forwarded", "hs2.test"}},
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                    body.size()));
  EXPECT_EQ(forged.status, 409);

  ASSERT_EQ(send_one(bob, link_delivery(ann.id, "still here")), "sent");
  EXPECT_EQ(delivered_data(ann.api), std::vector<std::string>{"still here"});
  EXPECT_TRUE(contacts_of(ann.api).empty());
  EXPECT_EQ(json::get_text(bob.api.request("GET", "resolve/ann.hs1.test"), "id"), ann.id);
  for (TestAccount* a : {&ann, &cat}) {
    EXPECT_EQ(send_one(*a, link_delivery(bob.id, "from " + a->handle)), "sent");
  }
}

}  // namespace
}  // namespace corvane::test
