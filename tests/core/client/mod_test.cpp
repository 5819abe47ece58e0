/*
 * Checks the small helpers that read and change client state (handles, chat titles, chat and
 * message lookups, the event queue) and the format checks for IDs and server names. The fixture
 * tests put entries straight into the client's maps, then compare what a helper returns, often
 * from a table of cases. No server is started. Tests that need no client stand outside the fixture
 * at the end.
 */
#include "core/client/mod.h"

#include <gtest/gtest.h>

#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client {
namespace {

// The directory comes before the client because the client is built from its path; it also
// outlives the client.
class ClientHelpers : public ::testing::Test {
 protected:
  test::TempDir dir;
  Client client = test::offline_client(dir.path(), "me.hs1.test");
  std::string alice = test::fresh_identity_id();
  std::string bob = test::fresh_identity_id();
  std::string carol = test::fresh_identity_id();
};

TEST_F(ClientHelpers, NewClientSyncsOnlyItsOwnDevices) {
  EXPECT_EQ(client.device_sync, std::set<std::string>{client.id});
  EXPECT_EQ(client.presence.state, "online");
  EXPECT_TRUE(client.account.settings.as_object());
}

// Each entry settles one step of the order. The false entry for the client's own ID loses to its
// own handle, and Bob's peer entry beats his chain. Alice's empty handle is returned as it is, so
// being in the peer map decides, not whether the handle has text. The stranger, found nowhere,
// comes back as the bare ID.
TEST_F(ClientHelpers, HandleOfLooksOwnThenPeersThenChainsThenId) {
  client.peers[client.id] = Peer{"impostor", std::nullopt, PeerState::contact};
  client.peers[alice] = Peer{"", std::nullopt, PeerState::contact};
  client.peers[bob] = Peer{"bob.hs1.test", std::nullopt, PeerState::pending_in};
  client.chain_handles[bob] = "bob-from-chain.hs1.test";
  client.chain_handles[carol] = "carol.hs2.test";
  const std::string stranger = test::fresh_identity_id();
  struct Case {
    std::string id, handle;
  } cases[] = {{client.id, "me.hs1.test"},
               {alice, ""},
               {bob, "bob.hs1.test"},
               {carol, "carol.hs2.test"},
               {stranger, stranger}};
  for (const auto& c : cases) EXPECT_EQ(handle_of(client, c.id), c.handle) << c.id;
  EXPECT_EQ(mention(client, client.id), "you");
  EXPECT_EQ(mention(client, carol), "@carol.hs2.test");
  // An ID without a known handle still takes a place in the list, so two IDs give two entries.
  EXPECT_EQ(handle_list(client, {carol, stranger}).size(), 2u);
}

// A nickname beats the handle, and a group without a name gets a fixed title. Carol has neither a
// chat nor a handle, so "d:" plus her ID gives the ID alone. Keys too short to hold a prefix, or
// with an unknown one, come back unchanged.
TEST_F(ClientHelpers, ChatTitles) {
  client.chain_handles[alice] = "alice.hs1.test";
  client.chain_handles[bob] = "bob.hs1.test";
  direct_chat(client, alice);
  direct_chat(client, bob);
  client.account.nicknames[bob] = "Bobby";
  Chat unnamed;
  unnamed.kind = ChatKind::group;
  client.chats["g:unnamed"] = unnamed;
  Chat named = unnamed;
  named.name = "Climbing";
  client.chats["g:named"] = named;
  struct Case {
    std::string key, title;
  } cases[] = {{"d:" + alice, "alice.hs1.test"},
               {"d:" + bob, "Bobby"},
               {"g:unnamed", "Group chat"},
               {"g:named", "Climbing"},
               {"d:" + carol, carol},
               {"d", "d"},
               {"", ""},
               {"x:whatever", "x:whatever"}};
  for (const auto& c : cases) EXPECT_EQ(chat_title(client, c.key), c.title) << c.key;
}

// The second call has to return the same object with its message still there, not a copy or a
// fresh chat. An unset send_receipts differs from false: it means no choice was made for this
// chat.
TEST_F(ClientHelpers, DirectChatIsMadeOnceWithDefaults) {
  Chat& first = direct_chat(client, alice);
  first.seen = 0;
  first.messages.push_back(note_message("hello", 5));
  Chat& again = direct_chat(client, alice);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again.peer, alice);
  EXPECT_EQ(again.kind, ChatKind::direct);
  EXPECT_EQ(again.messages.size(), 1u);
  EXPECT_FALSE(again.send_receipts.has_value());
}

TEST_F(ClientHelpers, MessageLookups) {
  // Two messages share an ID on purpose: the plain lookup returns the first, the one with a ref
  // skips to the message that has add_who. The row of A's is sixteen zero bytes in base64url, so
  // the lookup by bytes finds the same message as the lookup by text.
  std::vector<Message> messages(3);
  messages[0].id = "";
  messages[1].id = "AAAAAAAAAAAAAAAAAAAAAA";
  messages[2].id = "AAAAAAAAAAAAAAAAAAAAAA";
  messages[2].add_who = alice;
  EXPECT_EQ(find_message("", messages), nullptr) << "an empty ID never matches a note";
  EXPECT_EQ(find_message("AAAAAAAAAAAAAAAAAAAAAA", messages), &messages[1]);
  EXPECT_EQ(find_message_with_ref("AAAAAAAAAAAAAAAAAAAAAA", messages), &messages[2]);
  EXPECT_EQ(find_message_by_bytes(Bytes(16, 0), messages), &messages[1]);
  EXPECT_FALSE(has_message({}, "AAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(key32(Bytes(31)).has_value());
  EXPECT_TRUE(key32(Bytes(32)).has_value());
}

// EXPECT_THROW looks only at the type, so the inner catch compares the text and throws again to
// let the outer check see the error.
TEST_F(ClientHelpers, ContentTargetNeedsBytes) {
  json::JsonValue content = json::JsonValue::object();
  EXPECT_THROW(
      {
        try {
          content_target(content);
        } catch (const Error& e) {
          EXPECT_EQ(e.message(), "missing byte field \"target\"");
          throw;
        }
      },
      Error);
  content.set("target", json::JsonValue::bytes(Bytes(16, 0xff)));
  // Sixteen 0xff bytes are 128 one bits: 21 groups of six give '_', and the last two bits, padded
  // to 110000 (48), give 'w'.
  EXPECT_EQ(content_target(content), "_____________________w");
}

// Draining appends to what the caller already holds: one earlier event plus three pushed makes
// four. The queue is empty afterwards, so no event is delivered twice.
TEST_F(ClientHelpers, EventsDrainInPushOrderAndOnce) {
  client.push(event::Joined{"d:x"});
  client.alert("notice", "one");
  client.push(event::Note{"two"});
  std::vector<ClientEvent> out{event::ChatEvent{"before"}};
  client.drain_events(out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(event_kind(out[1]), "joined");
  EXPECT_EQ(event_kind(out[2]), "account-alert");
  EXPECT_EQ(event_kind(out[3]), "note");
  EXPECT_EQ(event_kind(ClientEvent{event::Declined{"x"}}), "account-alert");
  EXPECT_TRUE(client.events.empty());
}

TEST(PeerStates, NamesRoundTripAndUnknownIsContact) {
  for (auto s :
       {PeerState::pending_out, PeerState::pending_in, PeerState::contact, PeerState::blocked})
    EXPECT_EQ(peer_state_from(peer_state_name(s)), s);
  // Names are matched with their letter case, so "Blocked" is unknown and falls back to contact.
  EXPECT_EQ(peer_state_from("Blocked"), PeerState::contact);
}

// An ID needs the "qd:" prefix and exactly 24 characters after it; capitals, '1' and '/' are
// refused there. Server names may carry a port, but an empty one, 0 and 99999 are refused, as are
// paths, queries and labels that are empty or have a hyphen at either end.
TEST(NameChecks, IdentityIdsAndServerNames) {
  const std::string good = test::fresh_identity_id();
  struct Case {
    std::string text;
    bool id;
  } ids[] = {{good, true},
             {"qd:" + std::string(24, 'a'), true},
             {"qd:" + std::string(23, 'a'), false},
             {"qd:" + std::string(24, 'A'), false},
             {"qd:" + std::string(23, 'a') + "1", false},
             {"qd:" + std::string(23, 'a') + "/", false},
             {"../" + std::string(24, 'a'), false}};
  for (const auto& c : ids) EXPECT_EQ(identity::is_identity_id(c.text), c.id) << c.text;
  struct Server {
    std::string text;
    bool ok;
  } servers[] = {{"hs1.test", true},    {"localhost:8443", true},  {"a-b.example", true},
                 {"", false},           {"-a.test", false},        {"a-.test", false},
                 {"a..test", false},    {"hs1.test/x", false},     {"hs1.test?x=1", false},
                 {"hs1.test:0", false}, {"hs1.test:99999", false}, {"hs1 test", false},
                 {"hs1.test:", false}};
  for (const auto& c : servers) EXPECT_EQ(api::is_server_name(c.text), c.ok) << c.text;
  // The percent sign is encoded too, so text that was already encoded gets encoded a second time.
  EXPECT_EQ(api::percent_encode("a b/c?d&e=f%~._-"), "a%20b%2Fc%3Fd%26e%3Df%25~._-");
}

}  // namespace
}  // namespace corvane::client
