/*
 * Checks how a verification round ends once the user says whether the codes matched, for a client
 * in a direct chat with one contact. The tests that confirm put a VerifyState straight into
 * client.rounds, call confirm, and then look at three places that have to agree: the rounds,
 * client.verified and the chat's system messages. The test server decides whether the contact's
 * chain can be read and whether its cache lags behind, and a chain that is needed but can't be
 * read must leave all three as they were.
 */
#include "core/client/verify/rounds.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/client/chats/chats.h"
#include "core/platform/clock.h"
#include "tests/core/client/verify/contact_fixture.h"
#include "tests/support/chain_server.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::verify {
namespace {

using test::error_of;

constexpr std::string_view mismatch_note =
    "The verification codes didn't match. Someone may be in the middle of this chat: don't share "
    "anything sensitive until you've verified in person.";

class RoundsTest : public WithContact {
 protected:

  // A round of this side that shows a code, started now: a test compares against one value
  // it built once, since a second call may fall in the next second.
  VerifyState coded(bool retry) {
    VerifyState r;
    r.id.fill(0x40);
    r.mine = crypto::Secret(Bytes(32, 0x41));
    r.started = platform::now();
    r.theirs.emplace().fill(9);
    r.revealed = true;
    r.retry = retry;
    r.outcome = Code{"ABCD-EFGH"};
    return r;
  }
  // Keeps system messages only, in chat order. The method is const, so it looks the chat up with
  // at(), which throws if the chat isn't there.
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& m : client.chats.at(key).messages)
      if (m.system) out.push_back(m.body);
    return out;
  }
  // Replaces any record already there, so each case of a loop starts from its own set of devices.
  void verified_with(std::set<identity::DeviceKey> devices) {
    client.verified[bob_id] = VerifiedDevices{std::move(devices), 1'700'000'000, false};
  }

};

TEST_F(RoundsTest, NothingToConfirmWithoutACode) {
  VerifyState running = coded(false);
  running.outcome = std::monostate{};
  VerifyState failed = coded(false);
  failed.outcome = Failed{"no"};
  for (const std::optional<VerifyState>& round :
       {std::optional<VerifyState>(), std::optional(std::move(running)),
        std::optional(std::move(failed))}) {
    // emplace does nothing when the key is taken, so the previous case's round has to go first.
    client.rounds.clear();
    if (round) client.rounds.emplace(key, *round);
    // Both answers are refused: without a code, a mismatch means as little as a match.
    for (bool matches : {true, false})
      EXPECT_EQ(error_of([&] { confirm(client, key, matches); }), "no code to confirm yet");
  }
  EXPECT_TRUE(client.verified.empty());
}

TEST_F(RoundsTest, AMatchKeepsItsRoundUntilTheContactsDevicesAreRead) {
  const VerifyState round = coded(false);
  client.rounds.emplace(key, round);
  server.set_down(true);
  EXPECT_NE(error_of([&] { confirm(client, "bob.hs2.test", true); }), "");
  ASSERT_TRUE(client.rounds.contains(key)) << "the code can be confirmed again";
  EXPECT_EQ(client.rounds.at(key), round);
  EXPECT_FALSE(client.verified.contains(bob_id));
  EXPECT_TRUE(notes().empty());

  // The round kept from the failed attempt is enough: the same call now succeeds without a new
  // exchange.
  server.set_down(false);
  confirm(client, "bob.hs2.test", true);
  EXPECT_FALSE(client.rounds.contains(key));
  ASSERT_TRUE(client.verified.contains(bob_id));
  EXPECT_EQ(client.verified.at(bob_id).devices, identity::device_keys(bob.state()));
  EXPECT_FALSE(client.verified.at(bob_id).changed);
  EXPECT_EQ(notes(), std::vector<std::string>{"You verified @bob.hs2.test."});
}

TEST_F(RoundsTest, AMatchRecordsTheDevicesOfAFreshChain) {
  // The server's cache still has Bob's chain from before he added his phone.
  server.serve_cached(bob.chain);
  bob.append(bob.dev1, {identity::op::add_device(test::pub(bob.dev2), "phone")}, t0 + 60);
  server.serve(bob.chain);
  client.rounds.emplace(key, coded(false));
  confirm(client, key, true);
  // The cached chain would have given dev1 alone, so finding dev2 shows that the current chain was
  // read.
  EXPECT_EQ(client.verified.at(bob_id).devices,
            (std::set<identity::DeviceKey>{test::pub(bob.dev1), test::pub(bob.dev2)}));
  const auto targets = server.targets();
  ASSERT_FALSE(targets.empty());
  // The last request has to ask for a fresh answer, and it names the home that the fixture put
  // into chain_homes.
  EXPECT_NE(targets.back().find("?home=hs2.test&fresh=1"), std::string::npos) << targets.back();
}

TEST_F(RoundsTest, ASecondMismatchDropsAVerificationOnlyWhenAFreshChainShowsANewDevice) {
  const identity::DeviceKey laptop = test::pub(bob.dev1), phone = test::pub(bob.dev2);
  // Bob's chain now: the laptop, then the phone added.
  test::TestChain grown = bob;
  // grown is a copy, so bob.chain still ends at the laptop and can play the stale cache in the
  // last case.
  grown.append(bob.dev1, {identity::op::add_device(phone, "phone")}, t0 + 60);
  struct Case {
    const char* name;
    std::set<identity::DeviceKey> verified;  // what the user verified before
    const identity::Chain* cached;           // what the server's cache answers, if anything
    bool kept;
  };
  // Only a device on the chain that the user never verified costs the verification. {laptop,
  // phone} equals the chain, and {laptop, phone, stranger} covers it, so both are kept; {laptop}
  // lacks the phone, so it is dropped.
  const Case cases[] = {
      {"the verified devices are still Bob's", {laptop, phone}, nullptr, true},
      {"a device went away since", {laptop, phone, test::pub(bob.stranger)}, nullptr, true},
      {"a device was added, the cache doesn't show it yet", {laptop}, &bob.chain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.chains.clear();
    // notes() would otherwise still list the mismatch note of the previous case.
    client.chats.at(key).messages.clear();
    server.serve(grown.chain);
    if (c.cached) server.serve_cached(*c.cached);
    verified_with(c.verified);
    client.rounds.emplace(key, coded(true));
    confirm(client, key, false);
    EXPECT_FALSE(client.rounds.contains(key));
    EXPECT_EQ(client.verified.contains(bob_id), c.kept);
    EXPECT_EQ(notes(), std::vector<std::string>{std::string(mismatch_note)});
  }
}

TEST_F(RoundsTest, ASecondMismatchThatCantReadTheChainChangesNothing) {
  verified_with({test::pub(bob.dev1)});
  const VerifiedDevices before = client.verified.at(bob_id);
  const VerifyState round = coded(true);
  client.rounds.emplace(key, round);
  server.set_down(true);
  // The chain has to be read before anything is changed, or this failure would leave the round
  // half ended.
  EXPECT_NE(error_of([&] { confirm(client, key, false); }), "");
  EXPECT_EQ(client.verified.at(bob_id), before);
  EXPECT_EQ(client.rounds.at(key), round);
  EXPECT_TRUE(notes().empty());

  // Without a verification to protect there is nothing to read: the round ends at once.
  client.verified.clear();
  // The server is still down, so this succeeds only if no chain is requested.
  confirm(client, key, false);
  EXPECT_FALSE(client.rounds.contains(key));
  EXPECT_EQ(notes(), std::vector<std::string>{std::string(mismatch_note)});
}

TEST_F(RoundsTest, StageAndShownCodeFollowTheRound) {
  EXPECT_EQ(stage(client, key), 0);
  EXPECT_EQ(shown_code(client, key), std::nullopt);
  client.rounds.emplace(key, coded(true));
  EXPECT_EQ(stage(client, key), 1);
  EXPECT_EQ(shown_code(client, key), VerifyOutcome(Code{"ABCD-EFGH"}));
  client.rounds.at(key).outcome = std::monostate{};
  client.rounds.at(key).retry = false;
  EXPECT_EQ(stage(client, key), 0);
  // An empty optional means there is no round; one that holds monostate means a round without a
  // code so far.
  EXPECT_EQ(shown_code(client, key), VerifyOutcome(std::monostate{}));
  cancel(client, key);
  EXPECT_EQ(shown_code(client, key), std::nullopt);
}

}  // namespace
}  // namespace corvane::client::verify
