// What applied commits do to a group chat on every member's device, through each device's own
// inbox pass: the notes about who joined, left or was removed and who is an admin, a leave
// from another device, leaving the group for good, a commit that can't be checked yet, and a
// hub that orders two different commits for the same step.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/client/groups/commit.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/diag.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using json::JsonValue;
using test::group_key;
using test::membership_commit;

// Notes of a chat from the `from`-th message on.
std::vector<std::string> notes_since(const Client& c, const std::string& key, std::size_t from) {
  std::vector<std::string> out;
  const auto& messages = c.chats.at(key).messages;
  for (std::size_t i = from; i < messages.size(); ++i)
    if (messages[i].system) out.push_back(messages[i].body);
  return out;
}

class CommitEffects : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }

  Registration make(std::string_view name, const std::string& url = "") {
    return register_account(dir / std::string(name), url.empty() ? server.url() : url, name,
                            std::nullopt);
  }

  // Ann's group with `members` added (and `admins` among them made admins), every device
  // joined.
  Bytes make_group(const std::vector<Client*>& members, const std::vector<std::string>& admins) {
    const Bytes group = test::create_group(ann.client);
    std::vector<std::string> ids;
    for (auto* m : members)
      if (std::find(ids.begin(), ids.end(), m->id) == ids.end()) ids.push_back(m->id);
    groups::commit_via_hub(ann.client, group, membership_commit(ann.client, group, ids, {}, admins),
                           ids);
    std::vector<Client*> all = members;
    all.push_back(&ann.client);
    test::sync_until_quiet(all);
    return group;
  }

  // Each client's notes added by the passes that `change` leads to.
  std::vector<std::vector<std::string>> notes_after(const Bytes& group,
                                                    const std::vector<Client*>& clients,
                                                    const std::function<void()>& change) {
    std::vector<std::size_t> before;
    for (auto* c : clients) before.push_back(c->chats.at(group_key(group)).messages.size());
    change();
    test::sync_until_quiet(clients);
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < clients.size(); ++i)
      out.push_back(notes_since(*clients[i], group_key(group), before[i]));
    return out;
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  Registration ann = make("ann");
  Registration bob = make("bob");
  Registration cat = make("cat");
  std::vector<Client> eve = test::multi_device(server, dir.path(), "eve", 2);
  bool known =
      (test::know_each_other({&ann.client, &bob.client, &cat.client, &eve[0], &eve[1]}), true);
};

using Notes = std::vector<std::vector<std::string>>;

TEST_F(CommitEffects, MembersSeeWhoJoinedWhoIsAnAdminAndWhoWasRemoved) {
  const Bytes group = make_group({&bob.client, &cat.client}, {bob.id});
  const std::string key = group_key(group);
  EXPECT_EQ(notes_since(bob.client, key, 0), std::vector<std::string>{"@ann.hs1.test added you"});
  EXPECT_EQ(notes_since(ann.client, key, 0), std::vector<std::string>{})
      << "the committer isn't told what it did";

  std::vector<Client*> members{&ann.client, &bob.client, &cat.client};
  struct Step {
    std::string name;
    Client* by;
    std::function<mls::CommitOutput()> commit;
    std::vector<std::string> welcome;
    Notes notes;  // Ann's, Bob's, Cat's
  } steps[] = {
      {"Bob adds Eve's two devices",
       &bob.client,
       [&] { return membership_commit(bob.client, group, {eve[0].id}); },
       {eve[0].id},
       {{"@bob.hs1.test added @eve.hs1.test"}, {}, {"@bob.hs1.test added @eve.hs1.test"}}},
      {"Ann makes Cat an admin",
       &ann.client,
       [&] { return membership_commit(ann.client, group, {}, {}, {cat.id}); },
       {},
       {{}, {"@ann.hs1.test made @cat.hs1.test an admin"}, {"@ann.hs1.test made you an admin"}}},
      {"Cat removes Bob as an admin",
       &cat.client,
       [&] { return membership_commit(cat.client, group, {}, {}, {}, {bob.id}); },
       {},
       {{"@cat.hs1.test removed @bob.hs1.test as an admin"},
        {"@cat.hs1.test removed you as an admin"},
        {}}},
      {"Ann removes Bob",
       &ann.client,
       [&] { return membership_commit(ann.client, group, {}, {bob.id}); },
       {},
       {{}, {"@ann.hs1.test removed you from the group"}, {"@ann.hs1.test removed @bob.hs1.test"}}},
  };
  for (auto& s : steps) {
    const Notes notes = notes_after(
        group, members, [&] { groups::commit_via_hub(*s.by, group, s.commit(), s.welcome); });
    EXPECT_EQ(notes, s.notes) << s.name;
  }
  test::sync_until_quiet({&eve[0], &eve[1]});

  // Bob is out: his chat says so, and his device no longer follows the group.
  const Chat& bobs = bob.client.chats.at(key);
  EXPECT_TRUE(bobs.left);
  EXPECT_FALSE(bobs.leaving);
  EXPECT_EQ(test::people(cat.client, group), (std::set<std::string>{ann.id, cat.id, eve[0].id}));
  EXPECT_EQ(mls::group_extension(cat.client.mls, group).admins,
            (std::vector<std::string>{ann.id, cat.id}));
  for (auto* c : {&ann.client, &cat.client, &eve[0], &eve[1]})
    EXPECT_EQ(mls::group_epoch(c->mls, group), 5u) << c->handle;
}

TEST_F(CommitEffects, AnAdminWhoLeavesFromOneDeviceIsToldOnTheOtherAndRemovedOnce) {
  const Bytes group = make_group({&bob.client, &eve[0], &eve[1]}, {eve[0].id});
  const std::string key = group_key(group);
  ASSERT_EQ(mls::group_epoch(eve[1].mls, group), 1u);

  // Eve leaves on her first device: its leave proposals reach every member. Her other device
  // learns she left; Ann, as a member who stays, commits the removal once her pass is done.
  eve[0].chats.at(key).leaving = true;
  groups::send_leave(eve[0], group);
  std::vector<std::size_t> before;
  std::vector<Client*> all{&ann.client, &bob.client, &eve[0], &eve[1]};
  for (auto* c : all) before.push_back(c->chats.at(key).messages.size());
  const auto events = test::sync_once(eve[1]);
  EXPECT_TRUE(eve[1].chats.at(key).leaving);
  EXPECT_EQ(notes_since(eve[1], key, before[3]),
            std::vector<std::string>{"You left the group from another device"});
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const ClientEvent& e) {
    const auto* c = std::get_if<event::ChatEvent>(&e);
    return c && c->chat == key;
  }));

  test::sync_until_quiet(all);
  EXPECT_EQ(notes_since(ann.client, key, before[0]),
            std::vector<std::string>{"@eve.hs1.test left the group"});
  EXPECT_EQ(notes_since(bob.client, key, before[1]).size(), 1u)
      << "an admin who leaves isn't also removed as an admin";
  EXPECT_EQ(notes_since(eve[1], key, before[3]),
            std::vector<std::string>{"You left the group from another device"})
      << "told once";
  for (Client* c : {&eve[0], &eve[1]}) {
    EXPECT_TRUE(c->chats.at(key).left) << c->handle;
    EXPECT_FALSE(c->chats.at(key).leaving) << c->handle;
  }
  EXPECT_EQ(test::people(bob.client, group), (std::set<std::string>{ann.id, bob.id}));
  EXPECT_EQ(mls::group_extension(bob.client.mls, group).admins, std::vector<std::string>{ann.id});
}

// The housekeeping commits a member's own leave by reference to their Remove proposals, so
// every other device reads it as the member leaving, not as the committer removing them.
TEST_F(CommitEffects, MembersSeeThatSomeoneWhoAskedToLeaveLeft) {
  const Bytes group = make_group({&bob.client, &eve[0], &eve[1]}, {});
  const std::string key = group_key(group);
  const std::size_t before = bob.client.chats.at(key).messages.size();
  eve[0].chats.at(key).leaving = true;
  groups::send_leave(eve[0], group);
  test::sync_until_quiet({&eve[1], &ann.client, &bob.client, &eve[0]});
  EXPECT_EQ(test::people(bob.client, group), (std::set<std::string>{ann.id, bob.id}));
  EXPECT_EQ(notes_since(bob.client, key, before),
            std::vector<std::string>{"@eve.hs1.test left the group"});
}

TEST_F(CommitEffects, ACommitThatCantBeCheckedYetWaitsSaysSoOnceAndIsAppliedLater) {
  // Fay's server can't show her Cat's account for a while, so she can't tell whether the
  // devices a commit adds for Cat are Cat's.
  test::ServerProxy proxy(server);
  std::atomic<bool> hide_cat{false};
  proxy.set_before([&](const test::StubRequest& r) -> std::optional<test::StubResponse> {
    // The ID's "qd:" may reach the server percent-encoded; the rest is the same.
    const std::string tail = cat.id.substr(cat.id.find(':') + 1);
    if (!hide_cat || r.target.find("/chain/") == std::string::npos ||
        r.target.find(tail) == std::string::npos)
      return std::nullopt;
    return test::StubResponse{503,
                              R"({"code":"unavailable","msg":"try later"})",
                              {{"Content-Type", "application/quendary+json"}},
                              std::nullopt};
  });
  Registration fay = make("fay", proxy.url());
  test::know_each_other({&ann.client, &bob.client, &cat.client, &fay.client});
  const Bytes group = make_group({&fay.client}, {});
  const std::string key = group_key(group);
  const Chat& chat = fay.client.chats.at(key);
  const std::string waiting = "A change to this group can't be checked yet (";
  auto waiting_notes = [&] {
    std::size_t n = 0;
    for (const auto& m : chat.messages) n += m.system && m.body.starts_with(waiting);
    return n;
  };

  hide_cat = true;
  groups::commit_via_hub(ann.client, group, membership_commit(ann.client, group, {cat.id}),
                         {cat.id});
  auto notes = test::notes_of(test::sync_once(fay.client));
  EXPECT_EQ(mls::group_epoch(fay.client.mls, group), 1u) << "not applied";
  EXPECT_NE(chat.undecided_since, 0u);
  ASSERT_EQ(waiting_notes(), 1u);
  EXPECT_TRUE(chat.messages.back().body.ends_with(
      "), so this device is waiting to apply it, and can't follow the group until then. "
      "Corvane keeps trying."))
      << chat.messages.back().body;
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("skipped an item: ")) << notes[0];
  EXPECT_TRUE(chat.frozen.empty());

  // The next commit names a later epoch: the catch-up fetches the waiting one again, which
  // still can't be checked; nothing more is said in the chat.
  const std::uint64_t since = chat.undecided_since;
  groups::commit_via_hub(ann.client, group, membership_commit(ann.client, group, {bob.id}),
                         {bob.id});
  notes = test::notes_of(test::sync_once(fay.client));
  EXPECT_EQ(mls::group_epoch(fay.client.mls, group), 1u);
  EXPECT_EQ(chat.undecided_since, since);
  EXPECT_EQ(waiting_notes(), 1u);
  EXPECT_EQ(notes.size(), 1u);

  // Once Cat's account can be read, the next item of a later epoch brings everything in.
  hide_cat = false;
  groups::commit_via_hub(ann.client, group, membership_commit(ann.client, group, {eve[0].id}),
                         {eve[0].id});
  EXPECT_TRUE(test::notes_of(test::sync_once(fay.client)).empty());
  EXPECT_EQ(mls::group_epoch(fay.client.mls, group), 4u);
  EXPECT_EQ(mls::epoch_authenticator(fay.client.mls, group),
            mls::epoch_authenticator(ann.client.mls, group));
  EXPECT_EQ(chat.undecided_since, 0u);
  EXPECT_EQ(waiting_notes(), 1u);
  EXPECT_EQ(test::people(fay.client, group),
            (std::set<std::string>{ann.id, bob.id, cat.id, eve[0].id, fay.id}));
}

// A copy of a server's database as it is now, taken while it runs.
void snapshot(const std::filesystem::path& db, const std::filesystem::path& copy) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const std::string sql = "VACUUM INTO '" + copy.string() + "'";
  char* error = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
  const std::string why = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(handle);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

// A hub that forks: from one moment on, a second server with the same name, keys and
// accounts orders the group's commits its own way. A member who applied a commit from the
// first and then hears of a different commit for the same step from the second must stop
// following the group.
TEST(CommitFork, TwoCommitsForTheSameStepStopTheDeviceFollowingTheGroup) {
  platform::set_clock_offset(0);
  test::TempDir dir;
  test::RunningServer hub{{"--name", "hs1.test", "--db", (dir.path() / "hub.db").string()}};
  Registration ann = register_account(dir / "ann", hub.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", hub.url(), "bob", std::nullopt);
  Registration cat = register_account(dir / "cat", hub.url(), "cat", std::nullopt);
  test::know_each_other({&ann.client, &bob.client, &cat.client});
  const Bytes group = test::create_group(ann.client);
  const std::string key = group_key(group);
  groups::commit_via_hub(ann.client, group, membership_commit(ann.client, group, {bob.id}),
                         {bob.id});
  test::sync_until_quiet({&bob.client, &ann.client});
  ASSERT_EQ(mls::group_epoch(bob.client.mls, group), 1u);

  // The fork: the same server twice, and Ann twice with it.
  store::save_profile(ann.client);
  std::filesystem::copy(dir / "ann", dir / "ann-twin", std::filesystem::copy_options::recursive);
  snapshot(dir.path() / "hub.db", dir.path() / "fork.db");
  test::RunningServer fork{{"--name", "hs1.test", "--db", (dir.path() / "fork.db").string()}};
  Client twin = store::load_profile(dir / "ann-twin");
  twin.api = api::ApiClient(fork.url(), "");
  twin.api.set_token(ann.client.api.token());

  groups::commit_via_hub(ann.client, group, membership_commit(ann.client, group, {cat.id}),
                         {cat.id});
  test::sync_once(bob.client);
  ASSERT_EQ(mls::group_epoch(bob.client.mls, group), 2u);
  groups::commit_via_hub(twin, group, membership_commit(twin, group, {}), {});

  // Bob's device now reads the other copy of the hub.
  const auto token = bob.client.api.token();
  bob.client.api = api::ApiClient(fork.url(), "");
  bob.client.api.set_token(token);
  const std::size_t before = bob.client.chats.at(key).messages.size();
  const auto events = test::sync_once(bob.client);
  const Chat& chat = bob.client.chats.at(key);
  EXPECT_EQ(chat.frozen, "the group's hub gave members different changes for the same step");
  EXPECT_EQ(notes_since(bob.client, key, before),
            std::vector<std::string>{
                "hs1.test, the server that orders this group's changes, sent different members "
                "different changes. This device stopped following them. Re-create the group to "
                "keep changing who's in it."});
  const std::string alarm = "hs1.test gave members of “" + chat_title(bob.client, key) +
                            "” different changes to the group. Re-create it, so it's ordered by "
                            "another server.";
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [&](const ClientEvent& e) {
                            const auto* a = std::get_if<event::AccountAlert>(&e);
                            return a && a->level == "alarm" && a->text == alarm;
                          }),
            1)
      << alarm;
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), 2u) << "what was applied stays";

  // Seeing the same fork again changes nothing more.
  groups::commit_via_hub(twin, group, membership_commit(twin, group, {}), {});
  test::sync_once(bob.client);
  EXPECT_EQ(notes_since(bob.client, key, before).size(), 1u);
}

// A commit for a step that a member of the group already applied stops the group only when a
// member of that step made it. Bytes the hub (or the own server, which vouches for the hub's
// receipt keys) made up, a commit of another group, or one from someone who was never in the
// group must not: one such delivery would freeze any chat. A server on the way here answers
// Bob's inbox with such commits, each under a receipt it signed with a key it added to the
// hub's document.
TEST(CommitFork, OnlyAConflictingCommitByAMemberOfThatStepStopsTheGroup) {
  platform::set_clock_offset(0);
  test::TempDir dir;
  test::RunningServer hub{{"--name", "hs1.test", "--db", (dir.path() / "hub.db").string()}};
  Registration ann = register_account(dir / "ann", hub.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", hub.url(), "bob", std::nullopt);
  Registration cat = register_account(dir / "cat", hub.url(), "cat", std::nullopt);
  Registration dan = register_account(dir / "dan", hub.url(), "dan", std::nullopt);
  test::know_each_other({&ann.client, &bob.client, &cat.client});
  const Bytes group = test::create_group(ann.client);
  const std::string key = group_key(group);
  groups::commit_via_hub(ann.client, group, membership_commit(ann.client, group, {bob.id}),
                         {bob.id});
  test::sync_until_quiet({&bob.client, &ann.client});
  ASSERT_EQ(mls::group_epoch(bob.client.mls, group), 1u);

  // The candidates for the step from epoch 1, made before the real one.
  auto staged_only = [](Client& c, const Bytes& g) {
    const Bytes commit = membership_commit(c, g, {}).commit;
    mls::clear_pending_commit(c.mls, g);
    return commit;
  };
  const Bytes by_member = staged_only(ann.client, group);
  const Bytes other_group = test::create_group(ann.client);
  membership_commit(ann.client, other_group, {});
  mls::merge_pending_commit(ann.client.mls, other_group);
  const Bytes of_other_group = staged_only(ann.client, other_group);
  // Dan was never in the group: he makes a group of the same ID and settings of his own.
  mls::create_group(dan.client.mls, group, mls::group_extension(ann.client.mls, group));
  mls::commit_members(dan.client.mls, group, {}, {}, std::nullopt);
  mls::merge_pending_commit(dan.client.mls, group);
  const Bytes by_stranger = staged_only(dan.client, group);

  groups::commit_via_hub(ann.client, group, membership_commit(ann.client, group, {cat.id}),
                         {cat.id});
  test::sync_once(bob.client);
  ASSERT_EQ(mls::group_epoch(bob.client.mls, group), 2u);

  const crypto::Secret forger = crypto::ed25519::generate();
  const auto forger_pub = crypto::ed25519::public_key(forger);
  std::mutex mutex;
  std::optional<std::string> inbox;
  test::ServerProxy proxy(hub);
  proxy.set_before([&](const test::StubRequest& r) -> std::optional<test::StubResponse> {
    std::lock_guard lock(mutex);
    if (!inbox) return std::nullopt;
    const std::string json_type = "application/quendary+json";
    if (r.method == "GET" && r.target.ends_with("/inbox"))
      return test::StubResponse{200, *inbox, {{"Content-Type", json_type}}, std::nullopt};
    if (r.method == "POST" && r.target.ends_with("/inbox/ack"))
      return test::StubResponse{200, "{}", {{"Content-Type", json_type}}, std::nullopt};
    return std::nullopt;
  });
  proxy.set_after([&](const test::StubRequest& r,
                      const test::StubResponse& answer) -> std::optional<test::StubResponse> {
    if (!r.target.ends_with("/.well-known/quendary/server")) return std::nullopt;
    JsonValue document = json::parse(answer.body);
    json::Array keys = json::get_array(document, "keys");
    JsonValue extra = JsonValue::object();
    extra.set("kid", "forged");
    extra.set("pub", JsonValue::bytes(forger_pub));
    keys.push_back(std::move(extra));
    document.set("keys", std::move(keys));
    test::StubResponse changed = answer;
    changed.body = json::to_text(document);
    return changed;
  });
  const auto token = bob.client.api.token();
  bob.client.api = api::ApiClient(proxy.url(), "");
  bob.client.api.set_token(token);

  auto delivery_of = [&](const Bytes& data) {
    JsonValue body = JsonValue::object();
    body.set("hub", "hs1.test");
    body.set("group", JsonValue::bytes(group));
    body.set("epoch", 1);
    const auto hash = identity::sha256(data);
    body.set("hash", JsonValue::bytes(hash));
    body.set("ts", static_cast<std::int64_t>(platform::now()));
    signed_::SignedRecord receipt = signed_::sign("commit-receipt", body, forger);
    receipt.k.reset();
    receipt.kid = "forged";
    JsonValue delivery = JsonValue::object();
    delivery.set("from", ann.id);
    delivery.set("kind", "mls");
    delivery.set("mls", "commit");
    delivery.set("group", JsonValue::bytes(group));
    delivery.set("epoch", 1);
    delivery.set("data", JsonValue::bytes(data));
    delivery.set("receipt", signed_::to_value(receipt));
    JsonValue item = JsonValue::object();
    item.set("cursor", "forged-1");
    item.set("delivery", std::move(delivery));
    JsonValue answer = JsonValue::object();
    answer.set("items", json::Array{std::move(item)});
    return json::to_text(answer);
  };
  auto alarms = [](const std::vector<ClientEvent>& events) {
    return std::count_if(events.begin(), events.end(), [](const ClientEvent& e) {
      const auto* a = std::get_if<event::AccountAlert>(&e);
      return a && a->level == "alarm";
    });
  };

  struct Case {
    const char* what;
    Bytes data;
  };
  const std::vector<Case> forgeries = {
      {"bytes that aren't a commit", Bytes(200, 0x5a)},
      {"a commit of another group", of_other_group},
      {"a commit by someone who was never in the group", by_stranger},
  };
  const std::size_t before = bob.client.chats.at(key).messages.size();
  for (const auto& c : forgeries) {
    diag::clear_for_tests();
    {
      std::lock_guard lock(mutex);
      inbox = delivery_of(c.data);
    }
    const auto events = test::sync_once(bob.client);
    const Chat& chat = bob.client.chats.at(key);
    EXPECT_EQ(chat.frozen, "") << c.what;
    EXPECT_EQ(alarms(events), 0) << c.what;
    EXPECT_EQ(notes_since(bob.client, key, before).size(), 0u) << c.what;
    EXPECT_NE(diag::dump().find("ignored a second commit for epoch 1"), std::string::npos)
        << c.what << ": the dropped commit is logged";
  }

  {
    std::lock_guard lock(mutex);
    inbox = delivery_of(by_member);
  }
  const auto events = test::sync_once(bob.client);
  EXPECT_EQ(bob.client.chats.at(key).frozen,
            "the group's hub gave members different changes for the same step");
  EXPECT_EQ(alarms(events), 1);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), 2u) << "what was applied stays";
}

}  // namespace
}  // namespace corvane::client
