// The live stream of corvane-testserver: handshake, items, acks, pings and close codes.

#include <gtest/gtest.h>

#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/stream_client.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

json::JsonValue frame(std::initializer_list<std::pair<const char*, json::JsonValue>> members) {
  json::JsonValue v = json::JsonValue::object();
  for (const auto& [k, value] : members) v.set(k, value);
  return v;
}

std::string kind_of(const std::optional<json::JsonValue>& f) {
  if (!f) return "(closed)";
  const json::JsonValue* t = json::get(*f, "t");
  return t && t->as_text() ? *t->as_text() : json::to_text(*f);
}

class StreamTest : public ::testing::Test {
 protected:
  std::string stream_url() {
    std::string base = server.client_base();
    return "ws://" + base.substr(std::string("http://").size()) + "stream";
  }

  void inject(const std::string& account, std::string_view t) {
    json::JsonValue body = frame({{"account", account}, {"notice", frame({{"t", t}})}});
    ASSERT_EQ(server.admin("inject", body).first, 200);
  }

  // The notice kind of an item frame.
  static std::string item_kind(const std::optional<json::JsonValue>& f) {
    if (kind_of(f) != "item") return "not an item: " + kind_of(f);
    return json::get_text(*json::get(*json::get(*f, "item"), "notice"), "t");
  }

  // Signs the stream in and checks that it is ready.
  void open(StreamClient& stream, TestAccount& a) {
    stream.send(frame({{"t", "auth"}, {"token", *a.api.token()}}));
    ASSERT_EQ(kind_of(stream.next()), "ready");
  }

  RunningServer server;
};

TEST_F(StreamTest, PendingThenNewItemsArriveInInboxOrder) {
  TestAccount ann = register_account(server, "ann");
  inject(ann.id, "before-1");
  inject(ann.id, "before-2");
  StreamClient stream(stream_url());
  EXPECT_EQ(stream.protocol(), "quendary.v1");
  open(stream, ann);
  EXPECT_EQ(item_kind(stream.next()), "before-1");
  EXPECT_EQ(item_kind(stream.next()), "before-2");
  inject(ann.id, "live");
  EXPECT_EQ(item_kind(stream.next()), "live");
}

// Items on the stream carry the same cursors as the inbox; an ack frame removes up to one.
// The pong after the ack shows the server has handled the ack.
TEST_F(StreamTest, AnAckFrameRemovesItemsAsInboxAckDoes) {
  TestAccount ann = register_account(server, "ann");
  inject(ann.id, "a");
  inject(ann.id, "b");
  StreamClient stream(stream_url());
  open(stream, ann);
  const std::optional<json::JsonValue> first = stream.next();
  ASSERT_EQ(item_kind(first), "a");
  ASSERT_EQ(item_kind(stream.next()), "b");
  const std::string cursor = json::get_text(*json::get(*first, "item"), "cursor");
  stream.send(frame({{"t", "ack"}, {"upto", cursor}}));
  stream.send(frame({{"t", "ping"}, {"n", 7}}));
  const std::optional<json::JsonValue> pong = stream.next();
  ASSERT_EQ(kind_of(pong), "pong");
  EXPECT_EQ(json::get_uint(*pong, "n"), 7u);

  const json::Array items = json::get_array(ann.api.request("GET", "inbox"), "items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(json::get_text(*json::get(items[0], "notice"), "t"), "b");
}

TEST_F(StreamTest, ItemsGoOnlyToTheStreamsOfTheirAccount) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  StreamClient anns(stream_url());
  StreamClient bobs(stream_url());
  open(anns, ann);
  open(bobs, bob);
  inject(ann.id, "for-ann");
  inject(bob.id, "for-bob");
  EXPECT_EQ(item_kind(anns.next()), "for-ann");
  EXPECT_EQ(item_kind(bobs.next()), "for-bob");
}

TEST_F(StreamTest, AStreamWithoutAGoodAuthFrameIsClosedWith4401) {
  TestAccount ann = register_account(server, "ann");
  const std::pair<const char*, std::string> cases[] = {
      {"an unknown token", json::to_text(frame({{"t", "auth"}, {"token", "nope"}}))},
      {"a token of the wrong type", json::to_text(frame({{"t", "auth"}, {"token", 5}}))},
      {"a ping before the auth", json::to_text(frame({{"t", "ping"}, {"n", 1}}))},
      {"text that isn't JSON", "hello"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    StreamClient stream(stream_url());
    stream.send_text(text);
    EXPECT_EQ(stream.closed_code(), 4401);
  }
}

TEST_F(StreamTest, TheCloseSwitchClosesTheAccountsStreamsWithItsCode) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  StreamClient anns(stream_url());
  StreamClient bobs(stream_url());
  open(anns, ann);
  open(bobs, bob);
  const auto [status, answer] =
      server.admin("close-streams", frame({{"code", 4403}, {"account", ann.id}}));
  ASSERT_EQ(status, 200);
  EXPECT_EQ(json::get_uint(answer, "closed"), 1u);
  EXPECT_EQ(anns.closed_code(), 4403);
  // Bob's stream is still open and answers.
  bobs.send(frame({{"t", "ping"}, {"n", 2}}));
  EXPECT_EQ(kind_of(bobs.next()), "pong");
}

}  // namespace
}  // namespace corvane::test
