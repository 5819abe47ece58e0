// The inbox dispatcher on items that need no server: every notice kind it handles, the
// failures that become notes, and what it passes over without a word.
#include <gtest/gtest.h>

#include "core/client/inbox.h"
#include "core/client/sync/items.h"
#include "crypto/random.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client {
namespace {

using json::JsonValue;

JsonValue parse(std::string_view text) { return json::parse(text); }

// A record signed by a key nobody knows, whose body is `body`.
JsonValue signed_value(std::string_view type, const JsonValue& body) {
  return signed_::to_value(signed_::sign(type, body, crypto::Secret(crypto::random_bytes(32))));
}

std::string describe(const ClientEvent& e) {
  if (const auto* n = std::get_if<event::Note>(&e)) return "note: " + n->text;
  if (const auto* a = std::get_if<event::AccountAlert>(&e))
    return "alert " + a->level + ": " + a->text;
  return "another event";
}

class Dispatch : public ::testing::Test {
 protected:
  std::vector<std::string> dispatch(const JsonValue& item) {
    std::vector<std::string> out;
    for (const auto& e : sync::handle_items(client, json::Array{item})) out.push_back(describe(e));
    return out;
  }
  // An inbox item holding `notice`.
  static JsonValue notice(JsonValue body) {
    JsonValue item = JsonValue::object();
    item.set("cursor", "7");
    item.set("notice", std::move(body));
    return item;
  }

  test::TempDir dir;
  Client client = test::offline_client(dir.path(), "me.hs1.test");
  std::string ann = test::fresh_identity_id();
  std::string bob = test::fresh_identity_id();
};

TEST_F(Dispatch, EachNoticeKindBecomesItsEventOrNote) {
  client.peers[ann] = Peer{"ann.hs1.test", std::nullopt, PeerState::contact};
  client.peers[bob] = Peer{"bob.hs2.test", std::nullopt, PeerState::contact};
  const JsonValue entry = signed_value(
      "chain-entry",
      parse(R"({"ops":[{"op":"add-device","name":"Laptop"},{"op":"remove-device"}]})"));
  auto alert = [&](std::string level) {
    JsonValue n = JsonValue::object();
    n.set("t", "chain-alert");
    n.set("level", level);
    n.set("entry", entry);
    return n;
  };
  auto failed = [&](std::string extra) {
    JsonValue n = parse("{" + extra + "}");
    n.set("t", "delivery-failed");
    return n;
  };
  const std::string to_both = "\"to\":[\"" + ann + "\",4,\"" + bob + "\"]";
  struct Case {
    std::string name;
    JsonValue notice;
    std::vector<std::string> events;
  } cases[] = {
      {"a chain alert",
       alert("alarm"),
       {"alert alarm: A new device was added (Laptop), and a device was removed. Not you? Use "
        "your recovery code within 72 hours to undo it."}},
      {"a chain notice",
       alert("notice"),
       {"alert notice: A new device was added (Laptop), and a device was removed. Not you? "
        "Remove it under Your devices."}},
      {"a failed delivery to two",
       failed(to_both),
       {"alert notice: A message to @ann.hs1.test, @bob.hs2.test couldn't be delivered."}},
      {"an expired delivery",
       failed(to_both + ",\"reason\":\"expired\""),
       {"alert notice: A message to @ann.hs1.test, @bob.hs2.test couldn't be delivered: their "
        "server was unreachable for 72 hours."}},
      {"a delivery to a stale home",
       failed("\"to\":[],\"reason\":\"wrong-home\""),
       {"alert notice: A message to a contact couldn't be delivered: their server has an "
        "out-of-date copy of your account. If you moved servers recently, re-sign the move "
        "with your recovery code."}},
      {"a failed delivery to nobody named",
       failed(""),
       {"alert notice: A message to a contact couldn't be delivered."}},
      {"another reason",
       failed("\"to\":\"x\",\"reason\":\"lost\""),
       {"alert notice: A message to a contact couldn't be delivered."}},
      {"an unknown kind", parse(R"({"t":"hello"})"), {"note: notice hello"}},
      {"a known kind in other letters",
       parse(R"({"t":"Chain-Update","id":"x"})"),
       {"note: notice Chain-Update"}},
      {"no kind",
       parse(R"({"level":"alarm"})"),
       {"note: skipped an item: missing text field \"t\""}},
      {"an alert without its entry",
       parse(R"({"t":"chain-alert","level":"alarm"})"),
       {"note: skipped an item: entry"}},
      {"a request without its record",
       parse(R"({"t":"contact-request","chain":[]})"),
       {"note: skipped an item: request"}},
      {"a decline without its record",
       parse(R"({"t":"contact-declined"})"),
       {"note: skipped an item: decline"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch(notice(c.notice)), c.events) << c.name;
  EXPECT_TRUE(client.chats.empty());
}

TEST_F(Dispatch, RecordsAddressedToSomeoneElseAreRefused) {
  JsonValue request = JsonValue::object();
  request.set("t", "contact-request");
  request.set("request", signed_value("contact-request",
                                      parse("{\"from\":\"" + ann + "\",\"to\":\"" + bob + "\"}")));
  request.set("chain", json::Array{});
  JsonValue decline = JsonValue::object();
  decline.set("t", "contact-declined");
  decline.set("decline", signed_value("contact-decline",
                                      parse("{\"from\":\"" + ann + "\",\"to\":\"" + bob + "\"}")));
  EXPECT_EQ(
      dispatch(notice(request)),
      std::vector<std::string>{"note: skipped an item: contact request addressed to someone else"});
  EXPECT_EQ(dispatch(notice(decline)),
            std::vector<std::string>{"note: skipped an item: a decline addressed to someone else"});
  EXPECT_TRUE(client.peers.empty());
}

TEST_F(Dispatch, AChainUpdateQueuesTheAccountForADeviceSyncAtOnce) {
  client.device_sync_at = 1234;
  JsonValue n = JsonValue::object();
  n.set("t", "chain-update");
  n.set("id", ann);
  EXPECT_TRUE(dispatch(notice(n)).empty());
  EXPECT_TRUE(client.device_sync.contains(ann));
  EXPECT_EQ(client.device_sync_at, 0u);
}

// A copy of the chain fetched afresh in the very second the change was made may predate it; the
// next device check after the notice (a commit adding the new device) must fetch again.
TEST_F(Dispatch, AChainUpdateMakesTheNextDeviceCheckFetchAfresh) {
  client.device_cache[ann] = 4'000'000'000;
  client.device_cache[bob] = 4'000'000'000;
  JsonValue n = JsonValue::object();
  n.set("t", "chain-update");
  n.set("id", ann);
  EXPECT_TRUE(dispatch(notice(n)).empty());
  EXPECT_FALSE(client.device_cache.contains(ann));
  EXPECT_TRUE(client.device_cache.contains(bob));
}

TEST_F(Dispatch, ItemsThatAreNothingOrNotForThisDevicePassWithoutATrace) {
  auto delivery = [&](std::string from, std::string kind) {
    JsonValue d = JsonValue::object();
    d.set("from", from);
    d.set("kind", kind);
    d.set("data", JsonValue::bytes(Bytes{1, 2, 3}));
    JsonValue item = JsonValue::object();
    item.set("delivery", d);
    return item;
  };
  JsonValue unknown_group = JsonValue::object();
  {
    JsonValue body = parse(R"({"kind":"mls","mls":"commit","epoch":3})");
    body.set("from", ann);
    body.set("data", JsonValue::bytes(Bytes{1}));
    body.set("group", JsonValue::bytes(Bytes(32, 9)));
    unknown_group.set("delivery", body);
  }
  struct Case {
    std::string name;
    JsonValue item;
    std::vector<std::string> events;
  } cases[] = {
      {"not an object", parse("[1]"), {}},
      {"an empty object", parse("{}"), {}},
      {"neither notice nor delivery", parse(R"({"cursor":"1","other":{}})"), {}},
      {"a link bundle while no link waits", delivery(client.id, "link"), {}},
      {"a link bundle from someone else",
       delivery(ann, "link"),
       {"note: skipped an item: a link bundle from another account"}},
      {"a delivery without data",
       parse(R"({"delivery":{"from":"x","kind":"mls"}})"),
       {"note: skipped an item: missing byte field \"data\""}},
      {"a commit for a group without a chat", unknown_group, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch(c.item), c.events) << c.name;
}

}  // namespace
}  // namespace corvane::client
