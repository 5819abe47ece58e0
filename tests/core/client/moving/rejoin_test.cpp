/*
 * Checks how a device that has missed too much gets back into its chats by joining them again as a
 * new device. The weighing turns each pass's evidence and time into a decision, the re-join swaps
 * the device's key on the account's chain, and the housekeeping step runs the two in turn and
 * reports through alerts. They share state kept in the client, chiefly the time of the first sign
 * and of the last re-join, which the tests set by hand. The stub servers take no appends, so the
 * tests look at decisions, refusals and the posted entry, not at a finished re-join.
 */
#include "core/client/moving/rejoin.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/support/chain_server.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::moving {
namespace {

using test::pub;
using test::TestChain;

// Times are unsigned seconds. The base is large, so t0 - 10 * minute stays above zero instead of
// wrapping round.
constexpr std::uint64_t t0 = 1'700'000'000;
constexpr std::uint64_t minute = 60;
constexpr std::uint64_t day = 86'400;

// The switch has no default, so a compiler can warn when a new decision lacks a name; the last
// return serves values outside the list.
const char* name_of(FellBehind d) {
  switch (d) {
    case FellBehind::nothing:
      return "nothing";
    case FellBehind::held:
      return "held";
    case FellBehind::rejoin:
      return "rejoin";
  }
  return "?";
}

// A run of passes: each pass's evidence and time, and what it should lead to. A pass that
// leads to a re-join records it the way a successful one does.
TEST(WeighFellBehind, AsksForTheSameEvidenceTwiceFiveMinutesApartAndAtMostOnceADay) {
  struct Pass {
    bool evidence;
    std::uint64_t at;
    FellBehind expect;
  };
  struct Case {
    std::string name;
    // Zero stands for no earlier re-join: it lies far more than a day before t0, so it holds
    // nothing back.
    std::uint64_t rejoined_at;
    // A clean pass wipes the first sign. With signs at t0 and t0 + 5 minutes and a clean pass
    // between them, the count starts again at the later sign, and the re-join comes at t0 + 10
    // minutes.
    std::vector<Pass> passes;
  };
  using enum FellBehind;
  // In the held case the re-join is at t0 + 5 minutes and new signs come at 6 and 11. Those are
  // five minutes apart but within the day, so the answer is held, and later passes say nothing
  // more. At one second short of a day after the re-join it still waits; at exactly a day it may
  // go.
  const std::vector<Case> cases = {
      {"one sign", 0, {{true, t0, nothing}}},
      {"two signs four minutes apart", 0, {{true, t0, nothing}, {true, t0 + 4 * minute, nothing}}},
      {"two signs five minutes apart", 0, {{true, t0, nothing}, {true, t0 + 5 * minute, rejoin}}},
      {"a clean pass between two signs starts over",
       0,
       {{true, t0, nothing},
        {false, t0 + minute, nothing},
        {true, t0 + 5 * minute, nothing},
        {true, t0 + 10 * minute, rejoin}}},
      {"clean passes alone do nothing", 0, {{false, t0, nothing}, {false, t0 + day, nothing}}},
      {"a re-join needs new proof after it",
       0,
       {{true, t0, nothing}, {true, t0 + 5 * minute, rejoin}, {true, t0 + 6 * minute, nothing}}},
      {"a second re-join within a day is held, and told once",
       0,
       {{true, t0, nothing},
        {true, t0 + 5 * minute, rejoin},
        {true, t0 + 6 * minute, nothing},
        {true, t0 + 11 * minute, held},
        {true, t0 + 20 * minute, nothing},
        {true, t0 + 5 * minute + day - 1, nothing},
        {true, t0 + 5 * minute + day, rejoin}}},
      {"the held notice is told again after a clean pass",
       t0,
       {{true, t0 + minute, nothing},
        {true, t0 + 6 * minute, held},
        {false, t0 + 7 * minute, nothing},
        {true, t0 + 8 * minute, nothing},
        {true, t0 + 13 * minute, held}}},
      {"a re-join more than a day ago doesn't hold the next",
       t0,
       {{true, t0 + day, nothing}, {true, t0 + day + 5 * minute, rejoin}}},
      {"a clock set back behind the first sign waits",
       0,
       {{true, t0, nothing}, {true, t0 - 10 * minute, nothing}}},
      {"a clock set back behind the last re-join holds for a day from then",
       t0 + 30 * day,
       {{true, t0, nothing}, {true, t0 + 5 * minute, held}, {true, t0 + 5 * minute + day, rejoin}}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    Client client = test::offline_client(dir.path());
    // A last re-join later than the passes stands for a clock set back. With t0 + 30 days and a
    // due pass at t0 + 5 minutes, the hold runs for a day from that pass and not until day 31.
    client.rejoined_at = c.rejoined_at;
    // The same client goes through all passes of a case, since the weighing keeps its first sign
    // there between calls.
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
      const Pass& pass = c.passes[i];
      const FellBehind got = weigh_fell_behind(client, pass.evidence, pass.at);
      EXPECT_EQ(got, pass.expect) << c.name << ", pass " << i << ": got " << name_of(got)
                                  << ", expected " << name_of(pass.expect);
      // Without this, the pass at t0 + 11 minutes in the held case would find no recent re-join
      // and ask for another.
      if (got == FellBehind::rejoin) client.rejoined_at = pass.at;
    }
  }
}

// The refusals before the chain changes leave the device as it was: its key, its groups, no
// alert, nothing saved.
TEST(RejoinAsNewDevice, ARefusalBeforeTheChainChangesChangesNothing) {
  struct Case {
    std::string name;
    bool on_chain;
    // An empty error means that any message will do, as long as there is one.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a device no longer on the account", false,
       "this device isn't on the account anymore: link it again from another device, or use "
       "your recovery code"},
      // The stub takes no appends: the entry is refused.
      {"an entry the homeserver refuses", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChainServer server;
    test::TempDir dir;
    Client client = test::offline_client(dir.path(), "ann.hs1.test", server.url());
    TestChain chain("hs1.test", "ann.hs1.test", t0);
    chain.append(chain.dev1, {identity::op::add_device(pub(chain.dev2), "")}, t0 + 100);
    client.id = chain.state().id;
    // Otherwise the client keeps the key it was made with, which the chain doesn't list: that is
    // the device no longer on the account.
    if (c.on_chain) {
      client.device = chain.dev2;
      client.device_key = pub(chain.dev2);
    }
    server.serve(chain.chain);
    const Bytes group(32, 7);
    Chat& chat = client.chats["g:group"];
    chat.kind = ChatKind::group;
    chat.group = group;
    chat.fail_since = t0;
    const identity::DeviceKey key_before = client.device_key;
    // The view looks into the client's own secret, so the bytes are copied; a view would change
    // along with the key and the comparison would prove nothing.
    const Bytes seed_before(client.device.view().begin(), client.device.view().end());
    const ChatMap chats_before = client.chats;

    const std::string error = test::error_of([&] { rejoin_as_new_device(client); });
    if (c.error.empty())
      EXPECT_NE(error, "");
    else
      EXPECT_EQ(error, c.error);
    EXPECT_EQ(client.device_key, key_before);
    EXPECT_EQ(Bytes(client.device.view().begin(), client.device.view().end()), seed_before);
    EXPECT_EQ(client.chats, chats_before);
    EXPECT_TRUE(client.events.empty());
    // A failed try must not count as a re-join, or it would hold back the next one for a day.
    EXPECT_EQ(client.rejoined_at, 0u);
    if (!c.on_chain) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "state.json")) << "nothing saved";
    } else {
      // The fresh key was saved before the entry went out; the refusal takes it off again.
      const Client saved = store::load_profile(dir.path());
      EXPECT_EQ(saved.device_key, key_before);
      EXPECT_FALSE(saved.pending_rotation.has_value());
      EXPECT_FALSE(client.pending_rotation.has_value());
    }
  }
}

// The entry the device posts: this device's key out, a new one in under the same name (or
// "Device" for a device the chain names not), signed by the old key, following the newest
// entry. The test server takes no append, so only the posted entry is looked at.
TEST(RejoinAsNewDevice, TheEntryReplacesThisDeviceUnderItsName) {
  struct Case {
    std::string name;
    std::string expect;
  };
  const std::vector<Case> cases = {{"Laptop", "Laptop"}, {"", "Device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("named \"" + c.name + "\"");
    TestChain chain("hs1.test", "ann.hs1.test", t0);
    chain.append(chain.dev1, {identity::op::add_device(pub(chain.dev2), c.name)}, t0 + 100);
    // The handler shares these with the test, so both sides take the lock. They are declared
    // before the stub and so outlive it, since locals are destroyed in reverse order.
    std::mutex mutex;
    std::optional<std::string> posted;
    test::HttpStub stub;
    stub.set_handler([&](const test::StubRequest& r) -> test::StubResponse {
      // This has to come before the prefix test below, because the append path also starts with
      // /client/v1/chain/ and would be answered as a read of the chain.
      if (r.method == "POST" && r.target == "/client/v1/chain/append") {
        std::lock_guard lock(mutex);
        posted = r.body;
        return {403, R"({"error":"forbidden"})", {}, std::nullopt};
      }
      if (!r.target.starts_with("/client/v1/chain/"))
        return {404, R"({"error":"not-found"})", {}, std::nullopt};
      json::Array entries;
      for (const auto& record : chain.chain) entries.push_back(signed_::to_value(record));
      json::JsonValue body = json::JsonValue::object();
      body.set("entries", std::move(entries));
      return {200, json::to_text(body), {}, std::nullopt};
    });
    test::TempDir dir;
    Client client = test::offline_client(dir.path(), "ann.hs1.test", stub.url());
    client.id = chain.state().id;
    client.device = chain.dev2;
    client.device_key = pub(chain.dev2);

    EXPECT_NE(test::error_of([&] { rejoin_as_new_device(client); }), "");
    std::lock_guard lock(mutex);
    ASSERT_TRUE(posted);
    // The posted entry is put on a copy of the chain and validated with it, so it must really
    // follow the newest entry and be properly signed. The three steps are the genesis, the adding
    // of dev2 and this entry.
    identity::Chain grown = chain.chain;
    grown.push_back(signed_::parse(*json::get(json::parse(*posted), "entry")));
    const auto steps = identity::validate_chain(grown);
    ASSERT_EQ(steps.size(), 3u);
    const identity::ChainState& after = steps.back().state;
    // The key that is being taken out signs its own replacement, so no other device and no
    // recovery key is needed.
    EXPECT_EQ(steps.back().signer, pub(chain.dev2));
    EXPECT_FALSE(steps.back().recovery_signed);
    // There were two devices before, and one goes out as one comes in, so there are still two.
    EXPECT_EQ(after.devices.size(), 2u);
    EXPECT_TRUE(after.devices.contains(pub(chain.dev1)));
    EXPECT_FALSE(after.devices.contains(pub(chain.dev2)));
    // The test doesn't know the fresh key, so it finds it as the one that isn't dev1.
    for (const auto& [key, name] : after.devices) {
      if (key != pub(chain.dev1)) {
        EXPECT_EQ(name, c.expect);
      }
    }
  }
}

// The housekeeping step turns what the weighing decides into alerts: a held re-join is told
// once, a failed one says why; either way the pass's flag is taken.
TEST(RejoinIfFellBehind, TellsAHeldReJoinOnceAndAFailedOneWithItsCause) {
  struct Case {
    std::string name;
    bool rejoined_an_hour_ago;
    // The alerts expected from two passes run straight after each other.
    std::vector<std::string> first, second;
  };
  const std::string held =
      "This device fell too far behind to catch up again. It already rejoined its chats as a new "
      "device less than a day ago, so it waits a day before it does that again.";
  const std::string failed =
      "This device fell too far behind and couldn't rejoin its chats as a new device: this "
      "device isn't on the account anymore: link it again from another device, or use your "
      "recovery code.";
  const std::vector<Case> cases = {
      {"held by the last re-join", true, {held}, {}},
      {"due, on a device no longer on the account", false, {failed}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChainServer server;
    test::TempDir dir;
    Client client = test::offline_client(dir.path(), "ann.hs1.test", server.url());
    TestChain chain("hs1.test", "ann.hs1.test", t0);
    client.id = chain.state().id;
    server.serve(chain.chain);
    const std::uint64_t now = platform::now();
    // The step reads the real clock, so the times are set back from now. Ten minutes is past the
    // five that a second sign needs, so the first pass is already due; a re-join an hour ago is
    // well within the day and turns that into held.
    client.fell_behind_since = now - 10 * minute;
    if (c.rejoined_an_hour_ago) client.rejoined_at = now - 60 * minute;
    const auto alerts = [&] {
      // Each pass takes the flag, so it is set again to give the second pass its own evidence.
      client.inbox_gap = true;
      std::vector<ClientEvent> events;
      rejoin_if_fell_behind(client, events);
      EXPECT_FALSE(client.inbox_gap);
      std::vector<std::string> texts;
      for (const auto& e : events) {
        const auto* alert = std::get_if<event::AccountAlert>(&e);
        EXPECT_TRUE(alert && alert->level == "notice");
        if (alert) texts.push_back(alert->text);
      }
      return texts;
    };
    EXPECT_EQ(alerts(), c.first);
    // A held re-join isn't told again, and a failed one isn't tried again at once.
    EXPECT_EQ(alerts(), c.second) << "the next pass";
    // The alerts go to the list passed in, not to the client's own queue.
    EXPECT_TRUE(client.events.empty());
  }
}

}  // namespace
}  // namespace corvane::client::moving
