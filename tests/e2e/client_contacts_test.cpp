// Contact requests, answers, the contact list and blocking across two test servers.
#include <gtest/gtest.h>

#include <functional>

#include "core/client/contacts/contacts.h"
#include "core/client/contacts/invites.h"
#include "core/client/devices/sync_contacts.h"
#include "core/client/inbox.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/client/sync/items.h"
#include "core/platform/clock.h"
#include "crypto/random.h"
#include "tests/e2e/support/inbox.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::client {
namespace {

using json::JsonValue;

using test::error_of;

// The notice as the inbox would hold it.
json::Array item_of(const JsonValue& notice) {
  // Stands in for one entry of the server's inbox reply: an object with a cursor and the notice,
  // inside an array. The cursor is a fixed "0" because these items go straight to
  // sync::handle_items and were never handed out by a server.
  JsonValue item = JsonValue::object();
  item.set("cursor", "0");
  item.set("notice", notice);
  return json::Array{item};
}

// Reads the server's own contact list rather than client.peers, so a test can check that both
// agree. An id with no entry gives "", which the tests use to mean that the server holds nothing
// between the two.
std::string server_state_of(Client& client, const std::string& id) {
  const JsonValue list = client.api.request("GET", "contacts");
  for (const auto& item : json::get_array(list, "items"))
    if (json::get_text(item, "id") == id) return json::get_text(item, "state");
  return "";
}

// Alice lives on hs1 and Bob on hs2, so what passes between them crosses servers. Both are
// registered while the fixture is built, before SetUp runs.
class Contacts : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }

  // The profile folder comes from the name alone, so names must differ within a test even across
  // servers. A test can load the profile again from dir / name.
  Registration make(test::RunningServer& server, std::string_view name) {
    return register_account(dir / std::string(name), server.url(), name, std::nullopt);
  }

  // Keep dir and servers above the registrations: members are initialised in declaration order,
  // and make() uses both.
  test::TempDir dir;
  test::TwoServers servers;
  Registration alice = make(servers.hs1, "alice");
  Registration bob = make(servers.hs2, "bob");
};

TEST_F(Contacts, RequestAcrossServersAcceptedBothWays) {
  const std::string invite = contacts::create_invite(alice.client, std::nullopt, false);
  ASSERT_TRUE(invite.starts_with("@alice.hs1.test::")) << invite;

  // The invite already begins with "@", so this text holds the link prefix and then
  // "@@alice.hs1.test::" with the code. The peer record below still gets the bare handle.
  contacts::send_request(bob.client, std::string(contacts::invite_link_prefix) + "@" + invite);
  EXPECT_EQ(bob.client.peers.at(alice.id),
            (Peer{"alice.hs1.test", std::nullopt, PeerState::pending_out}));

  const auto events = test::sync_once(alice.client);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::ContactRequest>(events[0]).handle, "bob.hs2.test");
  const Peer& asked = alice.client.peers.at(bob.id);
  EXPECT_EQ(asked.state, PeerState::pending_in);
  EXPECT_TRUE(asked.request.has_value());
  EXPECT_EQ(alice.client.chain_homes.at(bob.id), "hs2.test");

  // Accepting also creates the direct chat, stored under "d:" plus the other person's id.
  contacts::accept_request(alice.client, bob.id);
  EXPECT_EQ(alice.client.peers.at(bob.id),
            (Peer{"bob.hs2.test", std::nullopt, PeerState::contact}));
  const Chat& chat = alice.client.chats.at("d:" + bob.id);
  ASSERT_TRUE(chat.group);
  // An MLS group starts at epoch 0, so epoch 1 means one commit has been applied. Bob is already a
  // member here, though his client hasn't synced yet.
  EXPECT_EQ(mls::group_epoch(alice.client.mls, *chat.group), 1u);
  std::set<std::string> members;
  for (const auto& m : mls::group_members(alice.client.mls, *chat.group))
    members.insert(m.identity_id);
  EXPECT_EQ(members, (std::set<std::string>{alice.id, bob.id}));

  // Bob hasn't read his inbox since asking; the contact sync alone moves Alice from pending_out to
  // contact.
  devices::sync_contacts(bob.client);
  EXPECT_EQ(bob.client.peers.at(alice.id).state, PeerState::contact);
  EXPECT_EQ(bob.client.peers.at(alice.id).handle, "alice.hs1.test");
  EXPECT_EQ(bob.client.chain_homes.at(alice.id), "hs1.test");

  // The accepted contact survives a reload.
  const Client reloaded = store::load_profile(dir / "alice");
  // The test never saves Alice's profile itself, so the accept must have written both the peer
  // state and the chat's group to disk.
  EXPECT_EQ(reloaded.peers.at(bob.id).state, PeerState::contact);
  EXPECT_EQ(reloaded.chats.at("d:" + bob.id).group, chat.group);

  // Answering again is refused by state, before the server is asked.
  EXPECT_EQ(error_of([&] { contacts::accept_request(alice.client, bob.id); }),
            "no pending request from bob.hs2.test");
  EXPECT_EQ(error_of([&] { contacts::cancel_request(alice.client, bob.id); }),
            "no pending request to bob.hs2.test");
}

TEST_F(Contacts, DeclineAndCancel) {
  Registration carol = make(servers.hs2, "carol");
  contacts::send_request(bob.client, contacts::create_invite(alice.client, std::nullopt, false));
  contacts::send_request(carol.client, contacts::create_invite(alice.client, 1, false));
  test::sync_once(alice.client);
  ASSERT_EQ(alice.client.peers.size(), 2u);

  contacts::decline_request(alice.client, bob.id);
  EXPECT_FALSE(alice.client.peers.contains(bob.id));
  // The decline reaches Bob as an inbox event, and handling it removes Alice from his peers.
  const auto declined = test::sync_once(bob.client);
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(std::get<event::Declined>(declined[0]).handle, "alice.hs1.test");
  EXPECT_FALSE(bob.client.peers.contains(alice.id));
  EXPECT_EQ(server_state_of(bob.client, alice.id), "");

  // Alice hasn't synced since the cancel, so the check covers the server's list from both sides
  // and leaves her local record alone.
  contacts::cancel_request(carol.client, alice.id);
  EXPECT_FALSE(carol.client.peers.contains(alice.id));
  EXPECT_EQ(server_state_of(alice.client, carol.id), "");
  EXPECT_EQ(server_state_of(carol.client, alice.id), "");

  // A one-use invite is spent.
  Registration dave = make(servers.hs1, "dave");
  const std::string once = contacts::create_invite(alice.client, 1, false);
  // Sending the request is enough to use up the invite: Alice neither syncs nor answers before
  // Carol tries the same code.
  contacts::send_request(dave.client, once);
  EXPECT_NE(error_of([&] { contacts::send_request(carol.client, once); }), "");
}

TEST_F(Contacts, ABlockedPersonStaysBlocked) {
  contacts::send_request(bob.client, contacts::create_invite(alice.client, std::nullopt, false));
  test::sync_once(alice.client);
  contacts::accept_request(alice.client, bob.id);
  contacts::block(alice.client, bob.id);
  EXPECT_EQ(alice.client.peers.at(bob.id).state, PeerState::blocked);
  EXPECT_FALSE(alice.client.chats.contains("d:" + bob.id));

  // Bob asks again with a fresh code; the server drops it, and a copy delivered anyway (a
  // server that doesn't keep blocks) leaves Bob blocked without a word.
  contacts::send_request(bob.client, contacts::create_invite(alice.client, std::nullopt, false));
  EXPECT_TRUE(test::sync_once(alice.client).empty());
  // Built by hand but signed with Bob's real device key, and sent with his real chain below, so
  // the signature holds and Alice's block is what must stop it.
  JsonValue body = JsonValue::object();
  body.set("from", bob.id);
  body.set("invite", "X");
  body.set("nonce", JsonValue::bytes(crypto::random_bytes(16)));
  body.set("to", alice.id);
  body.set("ts", platform::now());
  JsonValue notice = JsonValue::object();
  notice.set("t", "contact-request");
  notice.set("request",
             signed_::to_value(signed_::sign("contact-request", body, bob.client.device)));
  json::Array chain;
  for (const auto& entry : alice.client.chains.at(bob.id))
    chain.push_back(signed_::to_value(entry));
  notice.set("chain", chain);
  // Calling handle_items directly goes around the server's own block. An empty result means
  // neither an event nor a note about a skipped item.
  EXPECT_TRUE(sync::handle_items(alice.client, item_of(notice)).empty());
  EXPECT_EQ(alice.client.peers.at(bob.id).state, PeerState::blocked);

  // The same record from a stranger's chain is refused outright.
  Registration carol = make(servers.hs1, "carol");
  // The request still names Bob and carries his signature; only the chain is swapped for Carol's,
  // which doesn't list the signing device.
  json::Array wrong_chain;
  for (const auto& entry : identity::Chain{carol.client.chains.at(carol.id)})
    wrong_chain.push_back(signed_::to_value(entry));
  notice.set("chain", wrong_chain);
  EXPECT_EQ(test::notes_of(sync::handle_items(alice.client, item_of(notice))),
            std::vector<std::string>{
                "skipped an item: contact request isn't signed by one of the requester's devices"});

  // Unblocking deletes the record instead of restoring the contact, which is why a second unblock
  // finds nobody.
  contacts::unblock(alice.client, bob.id);
  EXPECT_FALSE(alice.client.peers.contains(bob.id));
  EXPECT_EQ(error_of([&] { contacts::unblock(alice.client, bob.id); }),
            "no contact " + bob.id + " (run sync first?)");
}

TEST_F(Contacts, ARequestNeverDemotesAContact) {
  contacts::send_request(bob.client, contacts::create_invite(alice.client, std::nullopt, false));
  // Taken before the sync so the identical item can be handled again after the accept. Reading the
  // inbox this way leaves the item there for sync_once.
  const json::Array items = test::inbox_items(alice.client);
  ASSERT_EQ(items.size(), 1u);
  test::sync_once(alice.client);
  contacts::accept_request(alice.client, bob.id);
  // The same request again, as a copy the server delivered twice.
  EXPECT_TRUE(sync::handle_items(alice.client, items).empty());
  EXPECT_EQ(alice.client.peers.at(bob.id).state, PeerState::contact);
}

TEST_F(Contacts, RefusedAddTexts) {
  // The error field holds only the start of the expected text. The code is whatever follows the
  // first "::", so "bob.hs2.test::a::b" is refused for "a::b", and an empty code leaves a message
  // that begins with a space.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"bob", "bob isn't a handle"},
      {"bob/x.hs2.test", "bob/x.hs2.test isn't a handle"},
      {"bob.hs2.test::", " isn't an invite code"},
      {"bob.hs2.test::" + std::string(65, 'a'), std::string(65, 'a') + " isn't an invite code"},
      {"bob.hs2.test::a::b", "a::b isn't an invite code"},
      {"bob.hs2.test",
       "@bob.hs2.test doesn't publish an invite code. Ask them for one, and add "
       "them with @bob.hs2.test::CODE"},
      {"nobody.hs1.test::CODE", "404 no-account"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of([&] { contacts::send_request(alice.client, c.text); });
    // A prefix match leaves room for further text after "404 no-account". A request that went
    // through would give an empty error and fail here, since no expected prefix is empty.
    EXPECT_TRUE(error.starts_with(c.error)) << c.text << ": " << error;
  }
  // A refused add must not leave a pending_out record behind, whether the text or the server's
  // answer stopped it.
  EXPECT_TRUE(alice.client.peers.empty());
}

}  // namespace
}  // namespace corvane::client
