/*
 * Checks how a client takes in account chains from a server and what it concludes from them: which
 * chain to keep, whom to warn, and which devices count at a given time. TestChain builds signed
 * chains, ChainServer serves them over HTTP, and the client under test is pointed at that server.
 * Most tests serve a chain, make one call, then compare the error text, the stored chain and the
 * queued alerts. Times are set relative to t0, or to the present where the tested call measures
 * against the clock. The last test needs no server and checks only the wording of notices.
 */
#include "core/client/chains.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/client/authz/authz.h"
#include "core/client/sync/devices.h"
#include "core/platform/clock.h"
#include "tests/support/chain_server.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client {
namespace {

using json::JsonValue;
using test::commitment;
using test::pub;
using test::TestChain;

constexpr std::uint64_t t0 = 1'700'000'000;

using test::ChainServer;

// Picks the account alerts out of the event queue in the order they were raised and skips other
// events, so the tests can count alerts whatever else a fetch queues.
std::vector<std::pair<std::string, std::string>> alerts(const Client& client) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : client.events)
    if (auto* a = std::get_if<event::AccountAlert>(&e)) out.emplace_back(a->level, a->text);
  return out;
}

using test::error_of;

class PeerChains : public ::testing::Test {
 protected:
  // Declaration order matters here: members are built from top to bottom, client's initializer
  // uses dir and server, and bob_id is read from bob.
  ChainServer server;
  test::TempDir dir;
  Client client = test::offline_client(dir.path(), "me.hs1.test", server.url());
  // Bob: a phone added at t0 + 100.
  TestChain bob = [] {
    TestChain c("hs1.test", "bob.hs1.test", t0);
    c.append(c.dev1, {identity::op::add_device(pub(c.dev2), "phone")}, t0 + 100);
    return c;
  }();
  std::string bob_id = bob.state().id;
};

TEST_F(PeerChains, ReconcilesFetchedWithStored) {
  // Takes the chain by value, so bob stays as it was and both results grow from the same two
  // entries. They differ at the third, which makes them a fork. The recovery branch is signed with
  // recovery1 and also commits to recovery2 as the next recovery key.
  auto grow = [](TestChain c, bool recovery, std::uint64_t ts) {
    if (recovery)
      c.append(c.recovery1,
               {identity::op::set_handle("bob2.hs1.test"),
                identity::op::set_recovery(commitment(c.recovery2))},
               ts);
    else
      c.append(c.dev1, {identity::op::set_handle("bob3.hs1.test")}, ts);
    return c;
  };
  const TestChain device_next = grow(bob, false, t0 + 200);
  const TestChain recovery_fork = grow(bob, true, t0 + 300);
  struct Case {
    std::string name;
    bool own;
    identity::Chain stored, fetched;
    bool takes_fetched;  // whether the fetched chain replaces the stored one
    std::string handle, level, alert_start, error_start;
  };
  // A longer chain wins only if it continues the stored one. On a fork, the branch signed with the
  // recovery key wins in both directions: it replaces a stored device branch, and a device branch
  // served against it is refused with an alarm and an error. The notice names @bob3, the handle
  // held before the replacement. For the own account the same fork is taken without an alert.
  const std::vector<Case> cases = {
      {"same chain", false, bob.chain, bob.chain, false, "bob.hs1.test", "", "", ""},
      {"fetched is a prefix", false, device_next.chain, bob.chain, false, "bob3.hs1.test", "", "",
       ""},
      {"fetched extends", false, bob.chain, device_next.chain, true, "bob3.hs1.test", "", "", ""},
      {"recovery fork of a contact", false, device_next.chain, recovery_fork.chain, true,
       "bob2.hs1.test", "notice", "@bob3.hs1.test used their recovery code", ""},
      {"recovery fork of the own account", true, device_next.chain, recovery_fork.chain, true,
       "bob2.hs1.test", "", "", ""},
      {"fork without the recovery key", false, recovery_fork.chain, device_next.chain, false,
       "bob2.hs1.test", "alarm", "The account history served for @bob2.hs1.test conflicts",
       "@bob2.hs1.test's chain conflicts with this device's copy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.events.clear();
    // Makes Bob's account the client's own for this case. The id is replaced again at the end of
    // the round, or the next case would treat Bob as the own account too.
    if (c.own) client.id = bob_id;
    client.chains[bob_id] = c.stored;
    client.chain_handles[bob_id] = identity::validate_steps(c.stored).handle;
    server.serve(c.fetched);
    const std::string error =
        error_of([&] { fetch_peer_chain(client, bob_id, "hs1.test", false); });
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    // An empty error_start is a prefix of any text, so the check above passes for cases that
    // expect no error. This one makes sure an error appears exactly when one is expected.
    EXPECT_EQ(error.empty(), c.error_start.empty()) << error;
    EXPECT_EQ(client.chains.at(bob_id), c.takes_fetched ? c.fetched : c.stored);
    EXPECT_EQ(client.chain_handles.at(bob_id), c.handle);
    const auto raised = alerts(client);
    if (c.level.empty()) {
      EXPECT_TRUE(raised.empty());
    } else {
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(raised[0].first, c.level);
      EXPECT_TRUE(raised[0].second.starts_with(c.alert_start)) << raised[0].second;
    }
    if (c.own) client.id = test::fresh_identity_id();
  }
}

TEST_F(PeerChains, RefusesAChainOfAnotherAccount) {
  const std::string other = test::fresh_identity_id();
  // The server answers for the other id with Bob's perfectly valid chain, so the refusal rests on
  // the id that follows from the chain itself, and nothing may be stored under the id asked for.
  server.serve_as(other, bob.chain);
  EXPECT_EQ(error_of([&] { fetch_peer_chain(client, other, "", false); }),
            "chain doesn't belong to " + other);
  EXPECT_FALSE(client.chains.contains(other));
}

// `count` more entries without ops, signed by the laptop; signed here directly, since
// growing a chain entry by entry through `TestChain::append` replays it every time.
identity::Chain grown(const TestChain& c, std::size_t count) {
  identity::Chain chain = c.chain;
  identity::ChainState last = c.state();
  for (std::size_t i = 0; i < count; ++i) {
    identity::ChainEntry e;
    e.seq = last.seq + 1;
    // Timestamps may repeat, so all the added entries share the last one's. The id stays the same
    // as well, which is why only seq and digest move on below.
    e.ts = last.ts;
    e.id = last.id;
    e.prev = last.digest;
    chain.push_back(identity::sign_entry(e, c.dev1));
    last.seq = e.seq;
    // The next entry's prev must be the digest of the signed entry, so it is taken after signing,
    // from the entry as stored in the chain.
    last.digest = signed_::digest(chain.back());
  }
  return chain;
}

// A served chain is replayed only within bounds no real account reaches, since every step
// holds a copy of the account's state; what goes beyond is refused and nothing is stored.
TEST_F(PeerChains, ServedChainsAreBounded) {
  // Puts all the ops into one entry. Bob's chain has entries 0 and 1, so the errors below speak of
  // entry 2.
  auto with_ops = [&](json::Array ops) {
    TestChain c = bob;
    c.append(c.dev1, std::move(ops), t0 + 200);
    return c.chain;
  };
  auto devices = [&](std::size_t n) {
    json::Array ops;
    for (std::size_t i = 0; i < n; ++i) {
      identity::DeviceKey key{};
      // Spreads the index over two bytes so that more than 256 keys would still differ. The fixed
      // last byte keeps the key for index 0 from being all zeros.
      key[0] = static_cast<std::uint8_t>(i);
      key[1] = static_cast<std::uint8_t>(i >> 8);
      key[31] = 0xEE;
      ops.push_back(identity::op::add_device(key, "tablet"));
    }
    return ops;
  };
  struct Case {
    std::string name;
    identity::Chain chain;
    std::string error;  // empty: taken
  };
  // Each bound is tested at its last allowed value and one above. Bob's chain has 2 entries, so
  // 998 more make 1000 and 999 more make 1001.
  const std::vector<Case> cases = {
      {"1000 entries", grown(bob, 998), ""},
      {"1001 entries", grown(bob, 999),
       "the chain has 1001 entries, more than the 1000 an account can have here; refusing it"},
      // Bob has two devices; 98 more make 100.
      {"100 devices", with_ops(devices(98)), ""},
      {"101 devices", with_ops(devices(99)),
       "entry 2 of the chain leaves 101 devices, more than the 100 an account can have here; "
       "refusing the chain"},
      {"a device name of 512 bytes",
       with_ops({identity::op::add_device(pub(bob.stranger), std::string(512, 'n'))}), ""},
      {"a device name of 513 bytes",
       with_ops({identity::op::add_device(pub(bob.stranger), std::string(513, 'n'))}),
       "entry 2 of the chain holds a device name, home or handle longer than 512 bytes; "
       "refusing the chain"},
      {"a handle of 513 bytes", with_ops({identity::op::set_handle(std::string(513, 'h'))}),
       "entry 2 of the chain holds a device name, home or handle longer than 512 bytes; "
       "refusing the chain"},
      {"a home of 513 bytes", with_ops({identity::op::set_home(std::string(513, 'o'))}),
       "entry 2 of the chain holds a device name, home or handle longer than 512 bytes; "
       "refusing the chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a chain accepted in an earlier case would be reconciled with the new one, and
    // the contains check below would find it even after a refusal.
    client.chains.clear();
    server.serve(c.chain);
    EXPECT_EQ(error_of([&] { fetch_peer_chain(client, bob_id, "", false); }), c.error);
    EXPECT_EQ(client.chains.contains(bob_id), c.error.empty());
  }
}

TEST_F(PeerChains, VerifiedContactsDevicesAreWatched) {
  // Verified when Bob had only his laptop; his phone shows up: told once.
  client.verified[bob_id] = VerifiedDevices{{pub(bob.dev1)}, 1, false};
  server.serve(bob.chain);
  fetch_peer_chain(client, bob_id, "", false);
  ASSERT_EQ(alerts(client).size(), 1u);
  EXPECT_EQ(alerts(client)[0].second,
            "@bob.hs1.test has a device you didn't verify. If you didn't expect that, ask them "
            "about it, then verify them again.");
  EXPECT_TRUE(client.verified[bob_id].changed);
  // Fetching the same chain again leaves the count at one: the record is already marked as
  // changed, and the user isn't told twice.
  fetch_peer_chain(client, bob_id, "", false);
  EXPECT_EQ(alerts(client).size(), 1u);

  // Verified with both; the phone goes away: the record narrows, nothing is said.
  client.events.clear();
  client.verified[bob_id] = VerifiedDevices{{pub(bob.dev1), pub(bob.dev2)}, 1, false};
  TestChain shrunk = bob;
  shrunk.append(shrunk.dev1, {identity::op::remove_device(pub(shrunk.dev2))}, t0 + 200);
  server.serve(shrunk.chain);
  fetch_peer_chain(client, bob_id, "", false);
  EXPECT_TRUE(alerts(client).empty());
  // The removed phone is dropped from the verified set and changed stays false, so the contact
  // still counts as verified with the laptop alone.
  EXPECT_EQ(client.verified[bob_id], (VerifiedDevices{{pub(bob.dev1)}, 1, false}));
}

TEST_F(PeerChains, RemovedDeviceCountsFromThirtyMinutesAfterTheQuestion) {
  const std::uint64_t noon = t0 + 12 * 3600;
  TestChain c = bob;  // phone added at t0 + 100
  c.append(c.dev1, {identity::op::remove_device(pub(c.dev2))}, noon);
  server.serve(c.chain);
  struct Case {
    const char* name;
    const crypto::Secret* device;
    std::uint64_t t;
    // A device counts as removed if its removal lies no later than 30 minutes after t. Asked at
    // noon minus 29 minutes, the window reaches one minute past noon and covers the removal; at
    // minus 31 minutes it ends one minute before. A device that was never on the account isn't a
    // removed one.
    bool removed;
  } cases[] = {
      {"asked 29 minutes before the removal", &c.dev2, noon - 29 * 60, true},
      {"asked 31 minutes before the removal", &c.dev2, noon - 31 * 60, false},
      {"a device still on the account", &c.dev1, noon + 3600, false},
      {"a device never on the account", &c.stranger, noon + 3600, false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(authz::is_removed_device(client, bob_id, pub(*k.device), k.t), k.removed) << k.name;
}

TEST_F(PeerChains, WelcomeSenderMustBeOnTheAccountAroundNow) {
  // The check compares against the present, so the chains are dated from the real clock instead of
  // t0. The cases stay a full minute away from each limit, so the time the test takes to run
  // doesn't matter.
  const std::uint64_t now = platform::now();
  // The chain starts ten hours ago, before the earliest addition used below, so its entries run
  // forward in time.
  auto chain_with = [&](std::uint64_t added, std::optional<std::uint64_t> removed) {
    TestChain c("hs1.test", "carol.hs1.test", now - 10 * 3600);
    c.append(c.dev1, {identity::op::add_device(pub(c.dev2), "phone")}, added);
    if (removed) c.append(c.dev1, {identity::op::remove_device(pub(c.dev2))}, *removed);
    return c;
  };
  struct Case {
    const char* name;
    std::uint64_t added;
    std::optional<std::uint64_t> removed;
    // The sender's device may be added up to about half an hour ahead of this clock, and may have
    // been removed up to about an hour ago. That leaves room for clocks that differ and for a
    // Welcome that arrives late.
    bool accepted;
  } cases[] = {
      {"added in 29 minutes", now + 29 * 60, std::nullopt, true},
      {"added in 31 minutes", now + 31 * 60, std::nullopt, false},
      {"removed 59 minutes ago", now - 5 * 3600, now - 59 * 60, true},
      {"removed 61 minutes ago", now - 5 * 3600, now - 61 * 60, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestChain carol = chain_with(k.added, k.removed);
    server.serve(carol.chain);
    const std::string carol_id = carol.state().id;
    // Keeps device lists looked up in an earlier case from answering for this one.
    client.device_cache.clear();
    mls::IncomingWelcome welcome;
    const auto phone = pub(carol.dev2);
    welcome.sender = {carol_id, Bytes(phone.begin(), phone.end())};
    // The sender is the only member, so the outcome depends on the phone's dates alone.
    welcome.members = {welcome.sender};
    std::string sender;
    const std::string error =
        error_of([&] { sync::check_sender_devices(client, welcome, sender); });
    if (k.accepted) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(sender, carol_id);
    } else {
      EXPECT_EQ(error, "it was sent by a device that isn't @carol.hs1.test's");
      // The output argument is filled in only on success; after a refusal it is still empty.
      EXPECT_EQ(sender, "");
    }
  }

  // A member device the account never had refuses the Welcome whoever sent it.
  TestChain carol = chain_with(now - 3600, std::nullopt);
  server.serve(carol.chain);
  mls::IncomingWelcome welcome;
  const auto laptop = pub(carol.dev1), stranger = pub(carol.stranger);
  // The sender is now the laptop, which is on the account, so the refusal must come from the check
  // on the members. Its error text differs from the one for a bad sender.
  welcome.sender = {carol.state().id, Bytes(laptop.begin(), laptop.end())};
  welcome.members = {welcome.sender, {carol.state().id, Bytes(stranger.begin(), stranger.end())}};
  std::string sender;
  EXPECT_EQ(error_of([&] { sync::check_sender_devices(client, welcome, sender); }),
            "a device in it isn't one of @carol.hs1.test's");
}

TEST(ChainNotices, WordsForOwnChainChanges) {
  auto body = [](json::Array ops) {
    JsonValue b = JsonValue::object();
    b.set("ops", std::move(ops));
    return b;
  };
  // An empty key leaves the extra member out, which is how the cases get an add-device without a
  // name.
  auto op = [](std::string name, std::string key = "", std::string value = "") {
    JsonValue o = JsonValue::object();
    o.set("op", name);
    if (!key.empty()) o.set(key, value);
    return o;
  };
  // The level is an input and the closing advice differs with it: the alarms point to the recovery
  // code and its 72 hours. A body without ops gets the general sentence, and set-handle adds no
  // words next to the other changes. When add-device comes with set-recovery, one text about the
  // recovery code replaces the list of changes.
  struct Case {
    JsonValue body;
    std::string level, text;
  } cases[] = {
      {body({op("add-device"), op("remove-device")}), "notice",
       "A new device was added (unnamed), and a device was removed. Not you? Remove it under Your "
       "devices."},
      {JsonValue::object(), "alarm",
       "Your account changed. Not you? Use your recovery code within 72 hours to undo it."},
      {body({op("set-home", "home", "hs2.test"), op("set-handle", "handle", "x"),
             op("add-device", "name", "Phone")}),
       "alarm",
       "Your account was moved to hs2.test, and a new device was added (Phone). Not you? Use your "
       "recovery code within 72 hours to undo it."},
      {body({op("add-device"), op("set-recovery")}), "notice",
       "Your recovery code was used to sign in on a new device. Your other devices were signed "
       "out. Not you? Recover your account now with your 12 words."},
  };
  for (const auto& c : cases) EXPECT_EQ(sync::chain_notices(c.body, c.level), c.text);
}

}  // namespace
}  // namespace corvane::client
