/*
 * Drives handle_contact_request with signed notices and checks its error text, the peers and
 * chains left in the client, and the events it adds. The fixture builds Bob's two-entry chain, and
 * tests copy and extend it to get newer, conflicting or oversized ones. A notice wraps such a
 * chain with a request signed by a chosen device, so chain and signer vary apart. Errors are
 * compared word for word, so rewording a message in the handler breaks a case here.
 */
#include "core/client/sync/contacts.h"

#include <gtest/gtest.h>

#include "core/platform/clock.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::sync {
namespace {

using json::JsonValue;
using test::error_of;
using test::pub;
using test::TestChain;

constexpr std::uint64_t t0 = 1'700'000'000;

json::Array entries_of(const identity::Chain& chain) {
  json::Array out;
  for (const auto& record : chain) out.push_back(signed_::to_value(record));
  return out;
}

// A contact request notice, as the server relays it, offline: the profile fetch it makes goes
// to a closed loopback port and its failure is ignored.
class ContactRequestNotice : public ::testing::Test {
 protected:
  // `from` is Bob whatever the signer or chain, so a test with another sender has to replace
  // "request" afterwards. The chain sits outside the signed record and can be swapped without
  // signing again.
  JsonValue notice(const crypto::Secret& signer, const identity::Chain& chain) {
    JsonValue body = JsonValue::object();
    body.set("from", bob_id);
    body.set("invite", "code");
    // A fixed nonce, so calling this twice with the same signer gives the same signed body.
    body.set("nonce", JsonValue::bytes(Bytes(16, 7)));
    body.set("to", client.id);
    body.set("ts", t0);
    JsonValue n = JsonValue::object();
    n.set("t", "contact-request");
    n.set("request", signed_::to_value(signed_::sign("contact-request", body, signer)));
    n.set("chain", entries_of(chain));
    return n;
  }

  // Declared before `client`, which is given its path, so it is created first and destroyed last.
  test::TempDir dir;
  Client client = test::offline_client(dir.path());
  // Bob: a phone added at t0 + 100.
  TestChain bob = [] {
    // The genesis is entry 0 and the phone entry 1, so whatever a test appends to a copy becomes
    // entry 2.
    TestChain c("hs1.test", "bob.hs1.test", t0);
    c.append(c.dev1, {identity::op::add_device(pub(c.dev2), "phone")}, t0 + 100);
    return c;
  }();
  // Needs `bob` built first. Copies of his chain keep its genesis, so they share this id.
  std::string bob_id = bob.state().id;
};

// The chain a request carries is merged with the copy this device holds: an old prefix can
// neither bring back a handle since changed nor vouch for a device since removed.
TEST_F(ContactRequestNotice, ItsChainIsMergedWithTheStoredOne) {
  TestChain phone_gone = bob;
  phone_gone.append(phone_gone.dev1, {identity::op::remove_device(pub(bob.dev2))}, t0 + 200);
  TestChain renamed = bob;
  renamed.append(renamed.dev1, {identity::op::set_handle("robert.hs1.test")}, t0 + 200);
  // This entry 2 rivals the one in `renamed`. Its signer is a device of Bob's and its time is
  // later, t0 + 300 against t0 + 200, yet neither stands in for the recovery key.
  TestChain forked = bob;
  forked.append(forked.dev2, {identity::op::set_handle("mallory.hs1.test")}, t0 + 300);
  struct Case {
    std::string name;
    std::optional<identity::Chain> stored;
    identity::Chain carried;
    const crypto::Secret* signer;
    std::string handle;  // the pending contact's, when the request is taken
    // Empty when the request is to be taken, which also selects the checks made after the call.
    std::string error;
  };
  // In the removed-device case the carried chain still lists the phone; only the stored entry 2,
  // which removes it, makes the phone's signature fail.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, bob.chain, &bob.dev2, "bob.hs1.test", ""},
      {"the stored copy is the same", bob.chain, bob.chain, &bob.dev2, "bob.hs1.test", ""},
      {"the carried chain is newer", bob.chain, renamed.chain, &bob.dev1, "robert.hs1.test", ""},
      {"the stored copy has a newer handle", renamed.chain, bob.chain, &bob.dev1, "robert.hs1.test",
       ""},
      {"signed by a device removed since", phone_gone.chain, bob.chain, &bob.dev2, "",
       "contact request isn't signed by one of the requester's devices"},
      {"a fork without the recovery key", renamed.chain, forked.chain, &bob.dev2, "",
       "the requester's chain in the request conflicts with this device's copy: the chain forks "
       "at entry 2 without the recovery key: refusing it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one client, so a pending Bob left by an earlier case would spoil the check
    // that a refused request adds no peer.
    client.peers.clear();
    client.chains.clear();
    if (c.stored) client.chains[bob_id] = *c.stored;
    std::vector<ClientEvent> events;
    EXPECT_EQ(
        error_of([&] { handle_contact_request(client, notice(*c.signer, c.carried), events); }),
        c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(client.peers.contains(bob_id));
      EXPECT_EQ(client.peers.at(bob_id).handle, c.handle);
      EXPECT_EQ(client.peers.at(bob_id).state, PeerState::pending_in);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(std::get<event::ContactRequest>(events[0]).handle, c.handle);
    } else {
      EXPECT_FALSE(client.peers.contains(bob_id));
      EXPECT_TRUE(events.empty());
    }
    // This holds for the newer carried chain too: the pending contact gets its handle, but the
    // merged chain isn't written back.
    if (c.stored) {
      EXPECT_EQ(client.chains.at(bob_id), *c.stored) << "the stored copy stays";
    }
  }
}

TEST_F(ContactRequestNotice, ItsChainIsBounded) {
  TestChain big = bob;
  json::Array ops;
  // Bob has 2 devices already, and 2 + 99 = 101 is one over the limit. The first byte keeps the
  // keys distinct.
  for (int i = 0; i < 99; ++i) {
    identity::DeviceKey key{};
    key[0] = static_cast<std::uint8_t>(i);
    key[31] = 0xEE;
    ops.push_back(identity::op::add_device(key, "tablet"));
  }
  big.append(big.dev1, std::move(ops), t0 + 200);
  std::vector<ClientEvent> events;
  EXPECT_EQ(error_of([&] { handle_contact_request(client, notice(bob.dev2, big.chain), events); }),
            "entry 2 of the chain leaves 101 devices, more than the 100 an account can have "
            "here; refusing the chain");

  // A list longer than any chain is refused before a single entry is read.
  JsonValue n = notice(bob.dev2, bob.chain);
  // The elements are plain strings, so reading even one as an entry would give a different error
  // from the count expected below.
  n.set("chain", json::Array(1'001, JsonValue("not an entry")));
  EXPECT_EQ(error_of([&] { handle_contact_request(client, n, events); }),
            "the chain has 1001 entries, more than the 1000 an account can have here; refusing it");
  EXPECT_TRUE(client.peers.empty());
  EXPECT_TRUE(events.empty());
}

// Anyone can make an identity, so requests from new accounts stop at a number no person
// waits to answer; someone already waiting may still ask again.
TEST_F(ContactRequestNotice, WaitingRequestsFromNewAccountsAreBounded) {
  // Fills all places but one, which leaves room for Bob's request and none after it.
  for (std::size_t i = 0; i + 1 < max_waiting_requests; ++i)
    client.peers[test::fresh_identity_id()] = Peer{"someone", std::nullopt, PeerState::pending_in};
  // An accepted contact takes no waiting place; if it did, Bob's request would already be over the
  // limit.
  client.peers[test::fresh_identity_id()] = Peer{"friend", std::nullopt, PeerState::contact};
  std::vector<ClientEvent> events;
  handle_contact_request(client, notice(bob.dev2, bob.chain), events);
  EXPECT_EQ(client.peers.at(bob_id).state, PeerState::pending_in) << "the last one fits";

  // The limit is now reached, but Bob already holds a place. He gets through, and a second event
  // is reported.
  handle_contact_request(client, notice(bob.dev2, bob.chain), events);
  EXPECT_EQ(events.size(), 2u) << "asking again while waiting is no new request";

  TestChain carol("hs1.test", "carol.hs1.test", t0);
  JsonValue from_carol = notice(carol.dev1, carol.chain);
  {
    // The notice names Carol as its sender.
    JsonValue body = JsonValue::object();
    body.set("from", carol.state().id);
    body.set("invite", "code");
    body.set("nonce", JsonValue::bytes(Bytes(16, 7)));
    body.set("to", client.id);
    body.set("ts", t0);
    from_carol.set("request",
                   signed_::to_value(signed_::sign("contact-request", body, carol.dev1)));
  }
  EXPECT_EQ(error_of([&] { handle_contact_request(client, from_carol, events); }),
            "1000 contact requests are already waiting for an answer; accept or decline some "
            "before more can arrive");
  // A refusal leaves nothing behind, neither a pending peer nor an event.
  EXPECT_FALSE(client.peers.contains(carol.state().id));
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace corvane::client::sync
