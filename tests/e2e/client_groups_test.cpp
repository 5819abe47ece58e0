// Group commits through a real hub: lost races, catching up, trimmed history, and a commit
// whose send lost its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/client/contacts/contacts.h"
#include "core/client/groups/commit.h"
#include "core/client/groups/process.h"
#include "core/client/groups/rules.h"
#include "core/client/inbox.h"
#include "core/client/signin.h"
#include "core/client/sync/items.h"
#include "core/client/sync/receipts.h"
#include "core/platform/clock.h"
#include "crypto/random.h"
#include "lib/mls/src/group_state.h"
#include "tests/e2e/support/group_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using json::JsonValue;

using test::error_of;

using test::people;

// A commit that adds `who` (all their devices) and, when asked, makes them admins too.
mls::CommitOutput add_commit(Client& c, const Bytes& group, const std::vector<std::string>& who,
                             bool make_admin) {
  // With `make_admin` the same ids go in twice, as the people to add and as the ones to make
  // admins. This only builds the commit; nothing reaches the hub until the caller hands the result
  // to `commit_via_hub`.
  return test::membership_commit(c, group, who, {}, make_admin ? who : std::vector<std::string>{});
}

// One hub and four accounts that know each other, built afresh for each test. Tests start from
// `make_group`, which leaves the group at epoch 1, and count epochs from there.
class Groups : public ::testing::Test {
 protected:
  // The offset is set by a free function, not held by the fixture, so one left by an earlier test
  // would otherwise carry over into this one.
  void SetUp() override { platform::set_clock_offset(0); }

  // An empty `url` means the fixture's own server; a test passes a proxy's url to step in between
  // one account and the hub. The name is also the profile's folder, so it must be unique within a
  // test.
  Registration make(std::string_view name, const std::string& url = "") {
    return register_account(dir / std::string(name), url.empty() ? server.url() : url, name,
                            std::nullopt);
  }

  // A group hubbed on the server, made by `owner`, with `admins` added as admins and joined.
  Bytes make_group(Client& owner, const std::vector<Client*>& admins) {
    // A new group is at epoch 0. All admins are added in one commit, so the group ends at epoch 1
    // however many there are, and the tests' epoch numbers rely on that.
    const Bytes group = test::create_group(owner);
    std::vector<std::string> ids;
    for (auto* a : admins) ids.push_back(a->id);
    groups::commit_via_hub(owner, group, add_commit(owner, group, ids, true), ids);
    // Each admin joins only by reading the Welcome in their inbox, so they must sync before they
    // can commit to the group or be asked for its epoch.
    for (auto* a : admins) test::sync_once(*a);
    // Reads what the owner's own commit left in the inbox, so that a later sync in the test
    // reports only what the test itself caused.
    test::sync_once(owner);
    return group;
  }

  // Members are built in this order: `make` needs the folder and the server's url, so both come
  // before the accounts. They are destroyed in reverse, so the clients go before the server and
  // folder they use.
  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  Registration ann = make("ann");
  Registration bob = make("bob");
  Registration cat = make("cat");
  Registration dan = make("dan");
  // The comma expression runs the call as part of building the members, once all four accounts
  // exist; the bool only gives it a place to stand.
  bool known = (test::know_each_other({&ann.client, &bob.client, &cat.client, &dan.client}), true);
};

// Epochs traced: both start at 1, Ann's commit makes 2, Bob's is refused as stale, catching up
// brings him to 2, and his second commit makes 3.
TEST_F(Groups, ConcurrentCommitsOneLosesTheRaceCatchesUpAndCommitsAgain) {
  const Bytes group = make_group(ann.client, {&bob.client});
  ASSERT_EQ(mls::group_epoch(bob.client.mls, group), 1u);

  // Both commits are built before either is sent, so both are made for epoch 1 and the hub can
  // take only one of them.
  auto anns = add_commit(ann.client, group, {cat.client.id}, false);
  auto bobs = add_commit(bob.client, group, {dan.client.id}, false);
  groups::commit_via_hub(ann.client, group, std::move(anns), {cat.client.id});
  try {
    groups::commit_via_hub(bob.client, group, std::move(bobs), {dan.client.id});
    FAIL() << "the second commit for the same epoch was taken";
  } catch (const Error& e) {
    // Only a stale epoch counts as losing the race; any other error from the hub would also land
    // here and must fail the test.
    EXPECT_TRUE(groups::is_stale_epoch(e)) << e.message();
  }
  const Chat& bobs_chat = bob.client.chats.at("g:" + json::base64url(group));
  EXPECT_EQ(bobs_chat.fail_since, 0u) << "a lost race isn't a failure to deliver";
  // The refused commit must not have been merged locally, or Bob would be in an epoch 2 of his own
  // that nobody else shares.
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), 1u);

  std::vector<ClientEvent> events;
  groups::catch_up(bob.client, group, events);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), 2u);
  EXPECT_TRUE(people(bob.client, group).contains(cat.client.id));
  // The commit is built again rather than resent: the first one was made for epoch 1, and Bob is
  // now in epoch 2 with Cat as a member.
  groups::commit_via_hub(bob.client, group, add_commit(bob.client, group, {dan.client.id}, false),
                         {dan.client.id});
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), 3u);

  test::sync_once(ann.client);
  EXPECT_EQ(mls::group_epoch(ann.client.mls, group), 3u);
  EXPECT_EQ(people(ann.client, group),
            (std::set<std::string>{ann.client.id, bob.client.id, cat.client.id, dan.client.id}));
  // The last note must name Bob as the one who added Dan, so Ann's device credits the commit to
  // its author and not to the race's winner.
  const auto& notes = ann.client.chats.at("g:" + json::base64url(group)).messages;
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().body, "@bob.hs1.test added @dan.hs1.test");
}

// Bob misses three commits the hub still has and recovers them all; Cat misses commits the hub has
// dropped and is marked as behind instead.
TEST_F(Groups, AnOfflineDeviceCatchesUpInOrderAndAHistoryGapMarksItBehind) {
  const Bytes group = make_group(ann.client, {&bob.client});
  // Ann moves the group on three times while Bob reads nothing.
  groups::commit_via_hub(ann.client, group, add_commit(ann.client, group, {cat.client.id}, false),
                         {cat.client.id});
  groups::commit_via_hub(ann.client, group, add_commit(ann.client, group, {dan.client.id}, false),
                         {dan.client.id});
  // The third step passes no key packages, so it adds nobody. It carries a group record made with
  // the same people given twice, which is enough to move the epoch from 3 to 4.
  mls::GroupExtension ext = mls::group_extension(ann.client.mls, group);
  groups::commit_via_hub(
      ann.client, group,
      mls::commit_members(
          ann.client.mls, group, {}, {},
          groups::copy_group_record(ext, people(ann.client, group), people(ann.client, group),
                                    mls::group_epoch(ann.client.mls, group))),
      {});
  ASSERT_EQ(mls::group_epoch(ann.client.mls, group), 4u);

  std::vector<ClientEvent> events;
  groups::catch_up(bob.client, group, events);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), 4u);
  // Equal epoch numbers alone could hide two diverged copies of the group. The authenticator comes
  // from the epoch's secrets, so equal values show that both devices hold the same state.
  EXPECT_EQ(mls::epoch_authenticator(bob.client.mls, group),
            mls::epoch_authenticator(ann.client.mls, group));
  // A reference into Bob's chats, so the checks after the next sync see the chat as that sync left
  // it.
  const Chat& chat = bob.client.chats.at("g:" + json::base64url(group));
  std::vector<std::uint64_t> epochs;
  for (const auto& a : chat.applied) epochs.push_back(a.epoch);
  // A commit is recorded under the epoch it was made in, not the one it leads to: the three that
  // took Bob from 1 to 4 are listed as 1, 2 and 3.
  EXPECT_EQ(epochs, (std::vector<std::uint64_t>{1, 2, 3})) << "applied in order, once each";
  // The inbox copies of those commits are now old news, and match what was applied.
  test::sync_once(bob.client);
  // Meeting a commit again after it was applied must neither freeze the group as a broken rule nor
  // count as a hole in the inbox.
  EXPECT_TRUE(chat.frozen.empty());
  EXPECT_FALSE(bob.client.inbox_gap);

  // Cat was offline too, and the hub forgot the commits she missed.
  JsonValue trim = JsonValue::object();
  trim.set("group", JsonValue::bytes(group));
  // The commits so far were made in epochs 0 to 3, so a limit of 4 lies above all of them.
  trim.set("below", 4);
  ASSERT_EQ(server.admin("trim", trim).first, 200);
  // Her Welcome arrives, and of the commits after it only the last: her stream lost the rest.
  // That commit names an epoch ahead of hers, so the dispatcher asks the hub for the missing
  // ones, which it no longer has.
  json::Array welcomes, commits;
  // Items without a delivery are passed over, and every delivery that isn't a Welcome lands in
  // `commits`, in inbox order, so its last entry is the newest.
  for (const auto& item : test::inbox_items(cat.client))
    if (const JsonValue* d = json::get(item, "delivery"))
      (json::get_text(*d, "mls") == "welcome" ? welcomes : commits).push_back(item);
  ASSERT_EQ(welcomes.size(), 1u);
  // There must be at least one to leave out besides the last, or there would be no gap to test.
  ASSERT_GE(commits.size(), 2u);
  // The Welcome brings Cat in at epoch 2, while the last commit was made in epoch 3. The one made
  // in epoch 2, which added Dan, is what she lacks.
  const json::Array welcome_and_last{welcomes.front(), commits.back()};
  const auto notes = test::notes_of(sync::handle_items(cat.client, welcome_and_last));
  // Cat stays where the Welcome put her: a commit from a later epoch can't be applied over the
  // missing one.
  ASSERT_EQ(mls::group_epoch(cat.client.mls, group), 2u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("skipped an item: ")) << notes[0];
  // 410 is HTTP's "Gone": the hub's refusal has to show in the note, so that the skip is known to
  // come from trimmed history and not from some other error.
  EXPECT_NE(notes[0].find("410"), std::string::npos) << notes[0];
  EXPECT_TRUE(cat.client.inbox_gap);
}

// Only Eve talks through the proxy. Her commit takes effect at the hub while she sees an error, so
// for a time Bob is at epoch 2 and she is still at 1.
TEST_F(Groups, ACommitWhoseAnswerWasLostSettlesWhenItsEchoArrives) {
  test::ServerProxy proxy(server);
  // Set by the test and read in the proxy's handler, hence atomic.
  std::atomic<bool> lose_next_send{false};
  proxy.set_after([&](const test::StubRequest& r,
                      const test::StubResponse&) -> std::optional<test::StubResponse> {
    // The handler runs once the server has answered, so the hub has already taken the commit. The
    // target is tested first so that only a send uses up the flag, and `exchange` lets the next
    // send through.
    if (r.target.ends_with("/send") && lose_next_send.exchange(false)) return test::no_answer();
    return std::nullopt;
  });
  Registration eve = make("eve", proxy.url());
  // The fixture introduced the first four before Eve existed, so the introductions are made again
  // with her included.
  test::know_each_other({&ann.client, &bob.client, &cat.client, &dan.client, &eve.client});
  const Bytes group = make_group(eve.client, {&bob.client});

  // Switched on only now, because `make_group` sends a commit through the same proxy and needs its
  // answer.
  lose_next_send = true;
  const std::string lost = error_of([&] {
    groups::commit_via_hub(eve.client, group, add_commit(eve.client, group, {cat.client.id}, false),
                           {cat.client.id});
  });
  EXPECT_NE(lost, "");
  EXPECT_EQ(mls::group_epoch(eve.client.mls, group), 1u) << "nothing merged without an answer";

  // The hub did take it: Bob applies it, and Eve's own copy settles her pending commit.
  test::sync_once(bob.client);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), 2u);
  test::sync_once(eve.client);
  EXPECT_EQ(mls::group_epoch(eve.client.mls, group), 2u);
  // Shows that Eve merged the very commit Bob applied, and not another one that happens to lead to
  // epoch 2.
  EXPECT_EQ(mls::epoch_authenticator(eve.client.mls, group),
            mls::epoch_authenticator(bob.client.mls, group));
  const Chat& chat = eve.client.chats.at("g:" + json::base64url(group));
  ASSERT_FALSE(chat.applied.empty());
  // The settled commit is recorded like any other, under epoch 1, the one it was made in.
  EXPECT_EQ(chat.applied.back().epoch, 1u);
  EXPECT_EQ(chat.fail_since, 0u);

  // And the group goes on from there.
  groups::commit_via_hub(eve.client, group, add_commit(eve.client, group, {dan.client.id}, false),
                         {dan.client.id});
  // A pending commit left behind would stand in the way here; reaching 3 shows that the lost one
  // was fully settled.
  EXPECT_EQ(mls::group_epoch(eve.client.mls, group), 3u);
}

// The hub accepts Cat's commit, so it is each member's device that must refuse it. Ann's copy
// stays at its epoch, the chat is frozen, and a single note says so.
TEST_F(Groups, ACommitThatBreaksTheRulesFreezesTheGroupOnce) {
  const Bytes group = make_group(ann.client, {&bob.client});
  groups::commit_via_hub(ann.client, group, add_commit(ann.client, group, {cat.client.id}, false),
                         {cat.client.id});
  // Bob applies the commit that added Cat, and Cat joins from her Welcome, without which she
  // couldn't make the commit below.
  test::sync_once(bob.client);
  test::sync_once(cat.client);
  test::sync_once(ann.client);  // Ann's own notes of that commit, so only the freeze is left
  // Cat is no admin and has no approval, yet adds Dan; the hub orders whatever it is given.
  groups::commit_via_hub(cat.client, group, add_commit(cat.client, group, {dan.client.id}, false),
                         {dan.client.id});
  const std::uint64_t before = mls::group_epoch(ann.client.mls, group);
  const auto events = test::sync_once(ann.client);
  EXPECT_EQ(mls::group_epoch(ann.client.mls, group), before) << "the break isn't applied";
  const Chat& chat = ann.client.chats.at("g:" + json::base64url(group));
  EXPECT_FALSE(chat.frozen.empty());
  ASSERT_FALSE(chat.messages.empty());
  // Only the opening is compared, up to the bracket, since the reason for the refusal follows
  // inside it.
  EXPECT_TRUE(chat.messages.back().body.starts_with(
      "A change to this group broke the group rules, so this device didn't apply it ("))
      << chat.messages.back().body;
  EXPECT_EQ(events.size(), 1u);
  const std::size_t notes = chat.messages.size();
  std::vector<ClientEvent> more;
  // Asks the hub directly, a second way to meet the same refused commit after the inbox. It must
  // add neither a message nor an event.
  groups::catch_up(ann.client, group, more);
  EXPECT_EQ(chat.messages.size(), notes) << "a frozen group is told once";
  EXPECT_TRUE(more.empty());
}

// Takes one genuine commit delivery and spoils one thing at a time, calling the check directly so
// that nothing is applied to Bob's group.
TEST_F(Groups, ReceiptsThatDontMatchAreRefused) {
  const Bytes group = make_group(ann.client, {&bob.client});
  groups::commit_via_hub(ann.client, group, add_commit(ann.client, group, {cat.client.id}, false),
                         {cat.client.id});
  // A plain request in place of a sync: the items are read but not processed, so Bob is still at
  // epoch 1. `commit` points into this value, which therefore has to outlive it.
  JsonValue inbox = bob.client.api.request("GET", "inbox");
  const JsonValue* commit = nullptr;
  for (const auto& item : json::get_array(inbox, "items"))
    if (const JsonValue* d = json::get(item, "delivery");
        d && json::get_text(*d, "mls") == "commit")
      commit = d;
  ASSERT_NE(commit, nullptr);
  const Bytes data = json::get_bytes(*commit, "data");
  // The untouched delivery passes first, so each refusal below can only come from the change its
  // case makes.
  EXPECT_GT(sync::check_commit_receipt(bob.client, *commit, data), 0u);

  struct Case {
    std::string name;
    // Gets the delivery and the commit bytes separately, because the check takes them separately:
    // changing the bytes leaves the delivery's own `data` as it was.
    std::function<void(JsonValue&, Bytes&)> change;
    std::string error;
  } cases[] = {
      {"other commit bytes", [](JsonValue&, Bytes& d) { d.back() ^= 1; },
       "receipt doesn't match the commit"},
      {"another epoch", [](JsonValue& v, Bytes&) { v.set("epoch", 7); },
       "receipt doesn't match the commit"},
      {"no receipt",
       [](JsonValue& v, Bytes&) {
         // The member is dropped by copying all the others into a new object.
         JsonValue copy = JsonValue::object();
         for (auto& [k, m] : *v.as_object())
           if (k != "receipt") copy.set(k, m);
         v = copy;
       },
       "commit without a receipt"},
      {"a group this device doesn't have",
       [](JsonValue& v, Bytes&) { v.set("group", JsonValue::bytes(Bytes(32, 1))); },
       "the receipt's group can't be checked"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so one case's change doesn't leak into the next.
    JsonValue delivery = *commit;
    Bytes bytes = data;
    c.change(delivery, bytes);
    const std::string error =
        error_of([&] { sync::check_commit_receipt(bob.client, delivery, bytes); });
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
  }
}

// Each way the receipt check refuses a commit, in the order it checks; and a refused commit
// in the inbox becomes a note, not an applied change.
TEST_F(Groups, EveryRefusalOfTheReceiptCheckHasItsText) {
  test::ServerProxy proxy(server);
  // Off at first, so that Eve registers and passes the unchanged check with the server's real
  // keys.
  std::atomic<bool> short_keys{false};
  proxy.set_after([&](const test::StubRequest& r,
                      const test::StubResponse& answer) -> std::optional<test::StubResponse> {
    if (!short_keys || !r.target.ends_with("/.well-known/quendary/server")) return std::nullopt;
    JsonValue document = json::parse(answer.body);
    json::Array keys;
    // Each key keeps its other members, so the receipt's `kid` still finds it; only `pub` is
    // replaced, by 31 bytes where an Ed25519 public key has 32.
    for (const auto& k : json::get_array(document, "keys")) {
      JsonValue copy = k;
      copy.set("pub", JsonValue::bytes(Bytes(31, 7)));
      keys.push_back(copy);
    }
    document.set("keys", keys);
    test::StubResponse changed = answer;
    changed.body = json::to_text(document);
    return changed;
  });
  Registration eve = make("eve", proxy.url());
  test::know_each_other({&ann.client, &bob.client, &cat.client, &dan.client, &eve.client});
  const Bytes group = make_group(ann.client, {&eve.client});
  groups::commit_via_hub(ann.client, group, add_commit(ann.client, group, {cat.client.id}, false),
                         {cat.client.id});
  std::optional<JsonValue> commit;
  // The delivery is copied out, not pointed to, because the list of items is a temporary that ends
  // with the loop.
  for (const auto& item : test::inbox_items(eve.client))
    if (const JsonValue* d = json::get(item, "delivery");
        d && json::get_text(*d, "mls") == "commit")
      commit = *d;
  ASSERT_TRUE(commit);
  const Bytes data = json::get_bytes(*commit, "data");
  EXPECT_GT(sync::check_commit_receipt(eve.client, *commit, data), 0u);

  // The receipt with one member changed (removed when `value` is absent).
  auto receipt_with = [&](JsonValue& delivery, std::string member, std::optional<JsonValue> value) {
    // Copies every member but the named one, then adds the new value if there is one, so the same
    // helper serves to remove, replace or add a member.
    JsonValue receipt = JsonValue::object();
    for (const auto& [k, m] : *json::get(delivery, "receipt")->as_object())
      if (k != member) receipt.set(k, m);
    if (value) receipt.set(member, *value);
    delivery.set("receipt", receipt);
  };
  auto body_with_hub = [&](std::string hub) {
    // This member is JSON kept as text, so it is parsed, changed and written back as text. The new
    // text no longer fits the signature, yet the hub's name is what gets reported, as that is
    // checked earlier.
    JsonValue body = json::parse(json::get_text(*json::get(*commit, "receipt"), "b"));
    body.set("hub", hub);
    return JsonValue(json::to_text(body));
  };
  struct Case {
    std::string name;
    std::function<void(JsonValue&)> change;
    std::string error;
    // Defaults to false, so only the case that needs a spoiled server document has to say so; that
    // case leaves the delivery itself alone.
    bool short_keys = false;
  } cases[] = {
      {"named by its public key",
       [&](JsonValue& d) {
         receipt_with(d, "kid", std::nullopt);
         receipt_with(d, "k", JsonValue::bytes(Bytes(32, 3)));
       },
       "receipt must name a server key"},
      {"from another hub", [&](JsonValue& d) { receipt_with(d, "b", body_with_hub("hs2.test")); },
       "the receipt isn't from the group's hub"},
      {"a key the hub doesn't publish",
       [&](JsonValue& d) { receipt_with(d, "kid", JsonValue("old")); },
       "receipt key isn't in the hub's server document"},
      {"a published key of the wrong size", [](JsonValue&) {}, "bad server key", true},
      {"not signed by the hub",
       [&](JsonValue& d) { receipt_with(d, "s", JsonValue::bytes(Bytes(64, 1))); },
       "signed: bad signature"},
  };
  for (const auto& c : cases) {
    JsonValue delivery = *commit;
    c.change(delivery);
    // Set just for this one check, so the proxy alters the server document only while the case
    // that asks for it runs.
    short_keys = c.short_keys;
    // The whole text is compared here, not just its opening, so a refusal for a different reason
    // can't pass for the expected one.
    EXPECT_EQ(error_of([&] { sync::check_commit_receipt(eve.client, delivery, data); }), c.error)
        << c.name;
    short_keys = false;
  }

  // The hub's copy is applied; a copy with other bytes, for the epoch after, is refused.
  test::sync_once(eve.client);
  ASSERT_EQ(mls::group_epoch(eve.client.mls, group), 2u);
  // Epoch 2 is Eve's current one, so the forgery can't be set aside as an old commit. The receipt
  // it carries is still the one for the original bytes and epoch 1.
  JsonValue forged = *commit;
  Bytes other = data;
  other.back() ^= 1;
  forged.set("data", JsonValue::bytes(other));
  forged.set("epoch", 2);
  JsonValue inject = JsonValue::object();
  inject.set("account", eve.id);
  inject.set("delivery", forged);
  ASSERT_EQ(server.admin("inject", inject).first, 200);
  EXPECT_EQ(test::notes_of(test::sync_once(eve.client)),
            std::vector<std::string>{"skipped an item: receipt doesn't match the commit"});
  // One refused item costs a note and nothing else: the group stays at the epoch the genuine
  // commit gave it.
  EXPECT_EQ(mls::group_epoch(eve.client.mls, group), 2u);
}

// The delivery of the item the inbox holds for `mls`, the inbox acknowledged up to it: the
// test hands the client a changed copy in its place.
JsonValue take_delivery(Client& c, std::string_view mls) {
  // Takes the first match. The acknowledgement runs up to that item's cursor, so anything before
  // it in the inbox is given up too, and the next sync won't meet the original.
  for (const auto& item : test::inbox_items(c))
    if (const JsonValue* d = json::get(item, "delivery"); d && json::get_text(*d, "mls") == mls) {
      JsonValue ack = JsonValue::object();
      ack.set("upto", json::get_text(item, "cursor"));
      c.api.request("POST", "inbox/ack", ack);
      return *d;
    }
  // The fatal gtest macros need a function returning void, so this records the failure and hands
  // back an empty object.
  ADD_FAILURE() << "no " << mls << " delivery";
  return JsonValue::object();
}

// Three Welcomes for Bob: from someone he no longer knows, with a sender the server misnames, and
// as truly sent. Only the last may create a chat.
TEST_F(Groups, AWelcomeIsJoinedOnlyFromSomeoneKnownWhoSentItAsTheServerSays) {
  // Looks in both notes and account alerts, so the test doesn't depend on which of the two carries
  // the text.
  auto mentions = [](const std::vector<ClientEvent>& events, const std::string& text) {
    return std::any_of(events.begin(), events.end(), [&](const ClientEvent& e) {
      if (const auto* n = std::get_if<event::Note>(&e))
        return n->text.find(text) != std::string::npos;
      if (const auto* a = std::get_if<event::AccountAlert>(&e))
        return a->text.find(text) != std::string::npos;
      return false;
    });
  };
  // Cat is a stranger to Bob.
  bob.client.peers.erase(cat.client.id);
  const Bytes cats = test::create_group(cat.client);
  groups::commit_via_hub(cat.client, cats, add_commit(cat.client, cats, {bob.client.id}, false),
                         {bob.client.id});
  EXPECT_EQ(test::notes_of(test::sync_once(bob.client)),
            std::vector<std::string>{"skipped an item: Welcome from a stranger"});
  EXPECT_FALSE(bob.client.chats.contains(test::group_key(cats)));

  // Ann's Welcome, but the server says Dan sent it.
  const Bytes anns = test::create_group(ann.client);
  groups::commit_via_hub(ann.client, anns, add_commit(ann.client, anns, {bob.client.id}, false),
                         {bob.client.id});
  // Taken out before Bob syncs, or he would join from the genuine Welcome before the altered one
  // is tried.
  const JsonValue welcome = take_delivery(bob.client, "welcome");
  JsonValue misnamed = welcome;
  // Dan is someone Bob knows, so the Welcome isn't refused as a stranger's and the comparison of
  // the two senders is what decides.
  misnamed.set("from", dan.client.id);
  auto inject = [&](const JsonValue& delivery) {
    JsonValue body = JsonValue::object();
    body.set("account", bob.client.id);
    body.set("delivery", delivery);
    // Inside a lambda a failed ASSERT leaves only the lambda; the test itself goes on.
    ASSERT_EQ(server.admin("inject", body).first, 200);
  };
  inject(misnamed);
  EXPECT_TRUE(mentions(test::sync_once(bob.client),
                       "the Welcome's sender isn't who the server says sent it"));
  EXPECT_FALSE(bob.client.chats.contains(test::group_key(anns)));

  // As delivered, it is joined.
  inject(welcome);
  // The same Welcome bytes as before: joining now also shows that the refused attempt didn't use
  // up what Bob needs to open them.
  const auto events = test::sync_once(bob.client);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [&](const ClientEvent& e) {
                            const auto* j = std::get_if<event::Joined>(&e);
                            return j && j->chat == test::group_key(anns);
                          }),
            1);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, anns), 1u);
  EXPECT_EQ(bob.client.chats.at(test::group_key(anns)).messages.back().body,
            "@ann.hs1.test added you");
}

// A group's epoch goes into every file and message as a JSON integer, which stops at 2^53 - 1:
// a Welcome into a group past that is refused at the door, as an item skipped with a note,
// before anything of it is kept.
TEST_F(Groups, AWelcomeAboveTheLargestEpochAFileHoldsIsRefused) {
  const Bytes group = test::create_group(ann.client);
  {
    // Ann's copy of the group jumps to the last epoch a file holds; her commit adding Bob
    // leads one past it.
    mls::MlsStore& store = ann.client.mls.store();
    const Bytes key = ::mls::detail::state_key(group);
    ::mls::detail::GroupState state = ::mls::detail::decode_state(*store.get(key));
    // `json::max_int` is 2^53 - 1, still a valid epoch to store. The commit below goes one
    // further, to 2^53, and its Welcome carries that number.
    state.context.epoch = static_cast<std::uint64_t>(json::max_int);
    store.put(key, ::mls::detail::encode_state(state).view());
  }
  // Made directly and never sent to the hub; only its Welcome is used, put into Bob's inbox by
  // hand.
  const mls::CommitOutput commit = mls::commit_members(
      ann.client.mls, group, contacts::claim_key_packages(ann.client, bob.client.id, {}, group), {},
      std::nullopt);
  ASSERT_TRUE(commit.welcome);
  JsonValue delivery = JsonValue::object();
  delivery.set("from", ann.client.id);
  delivery.set("kind", "mls");
  delivery.set("mls", "welcome");
  delivery.set("data", JsonValue::bytes(*commit.welcome));
  JsonValue body = JsonValue::object();
  body.set("account", bob.client.id);
  body.set("delivery", delivery);
  ASSERT_EQ(server.admin("inject", body).first, 200);

  EXPECT_EQ(test::notes_of(test::sync_once(bob.client)),
            std::vector<std::string>{
                "skipped an item: the Welcome's group is at an epoch this device can't keep"});
  EXPECT_FALSE(bob.client.chats.contains(test::group_key(group)));
  // The chat list and the MLS store are separate places, so both are checked: a group kept in the
  // store without a chat would be a leftover of the refused join.
  EXPECT_EQ(error_of([&] { mls::group_epoch(bob.client.mls, group); }), "unknown group");
  // The next pass, and the profile it saves, go as before.
  EXPECT_TRUE(test::notes_of(test::sync_once(bob.client)).empty());
}

}  // namespace
}  // namespace corvane::client
