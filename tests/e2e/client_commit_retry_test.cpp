// Own commits whose send had no clear answer: whether the hub got them or not, the group goes
// on, and the commit that finally counts brings what a taken commit brings.
#include <gtest/gtest.h>

#include <atomic>

#include "core/client/contacts/contacts.h"
#include "core/client/groups/commit.h"
#include "core/client/groups/rules.h"
#include "core/client/inbox.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_chat.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using test::notes_of;

using test::error_of;
using test::group_key;
using test::people;
using test::StubRequest;
using test::StubResponse;

bool is_commit_send(const StubRequest& r) {
  return r.method == "POST" && r.target.ends_with("/send") &&
         r.body.find("\"mls\":\"commit\"") != std::string::npos;
}

// A commit that changes nothing but the epoch.
mls::CommitOutput empty_commit(Client& c, const Bytes& group) {
  return mls::commit_members(c.mls, group, {}, {}, std::nullopt);
}

// How the first commit send fails: before the hub saw it, or after the hub took it.
enum class Failure { before_hub, after_hub };

class CommitRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    // Eve reaches her homeserver through the proxy; the next commit send fails as asked.
    proxy.set_before([this](const StubRequest& r) -> std::optional<StubResponse> {
      if (!is_commit_send(r) || fail_before == 0) return std::nullopt;
      --fail_before;
      return fail_before % 2 == 0 ? test::no_answer()
                                  : StubResponse{503, R"({"error":"down","msg":"down"})", {}, {}};
    });
    proxy.set_after([this](const StubRequest& r,
                           const StubResponse&) -> std::optional<StubResponse> {
      if (!is_commit_send(r) || fail_after == 0) return std::nullopt;
      --fail_after;
      return fail_after % 2 == 0 ? test::no_answer()
                                 : StubResponse{502, R"({"error":"lost","msg":"lost"})", {}, {}};
    });
    test::become_contacts(bob.client, eve.client);
    group = test::make_group_chat(eve.client, {&bob.client});
    key = group_key(group);
    sync_inbox(eve.client, true);
  }

  void fail_next_send(Failure how, int times = 1) {
    (how == Failure::before_hub ? fail_before : fail_after) = times;
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  test::ServerProxy proxy{server};
  std::atomic<int> fail_before{0};
  std::atomic<int> fail_after{0};
  Registration eve = register_account(dir / "eve", proxy.url(), "eve", std::nullopt);
  Registration bob = register_account(dir / "bob", server.url(), "bob", std::nullopt);
  Bytes group;
  std::string key;
};

// Whatever became of the first send, the next inbox pass settles the commit (also in a
// profile loaded afresh, whose pass then has no inbox items to help it), both sides agree,
// and a later commit is taken.
TEST_F(CommitRetry, ACommitWhoseSendFailedNeverBlocksItsGroup) {
  struct Case {
    const char* name;
    Failure failure;
    int times;  // failing sends in a row (no answer, then a 5xx)
    bool restart;
  } cases[] = {
      {"no answer, before the hub", Failure::before_hub, 1, false},
      {"a 5xx, then no answer, before the hub; restarted", Failure::before_hub, 2, true},
      {"no answer after the hub took it", Failure::after_hub, 1, false},
      {"a 5xx after the hub took it; restarted", Failure::after_hub, 2, true},
  };
  Client* e = &eve.client;
  std::optional<Client> reloaded;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t epoch = mls::group_epoch(e->mls, group);
    fail_next_send(c.failure, c.times);
    EXPECT_NE(error_of([&] { groups::commit_via_hub(*e, group, empty_commit(*e, group), {}); }),
              "");
    EXPECT_EQ(mls::group_epoch(e->mls, group), epoch) << "nothing merged without an answer";
    EXPECT_TRUE(e->chats.at(key).unsent.has_value());
    store::save_profile(*e);
    if (c.restart) {
      reloaded.emplace(store::load_profile(e->folder));
      e = &*reloaded;
    }
    // A second failing send (the 5xx rows) leaves it for the pass after.
    for (int pass = 0; pass < c.times; ++pass) sync_inbox(*e, !c.restart);
    EXPECT_EQ(mls::group_epoch(e->mls, group), epoch + 1);
    EXPECT_FALSE(e->chats.at(key).unsent.has_value());
    EXPECT_EQ(e->chats.at(key).fail_since, 0u);
    sync_inbox(*e, true);
    sync_inbox(bob.client, true);
    EXPECT_EQ(mls::group_epoch(bob.client.mls, group), epoch + 1);
    EXPECT_EQ(mls::epoch_authenticator(e->mls, group),
              mls::epoch_authenticator(bob.client.mls, group));

    groups::commit_via_hub(*e, group, empty_commit(*e, group), {});
    EXPECT_EQ(mls::group_epoch(e->mls, group), epoch + 2);
    sync_inbox(bob.client, true);
    EXPECT_EQ(mls::group_epoch(bob.client.mls, group), epoch + 2);
    sync_inbox(*e, true);
    for (const Client* side : {e, &bob.client})
      EXPECT_EQ(side->chats.at(key).frozen, "") << side->handle;
  }
  // Loaded again, the profile keeps nothing unsent.
  store::save_profile(*e);
  EXPECT_FALSE(store::load_profile(e->folder).chats.at(key).unsent.has_value());
}

// The hub never got Eve's commit, and Bob's commit for the same epoch got there first: sent
// again, hers loses the race, the catch-up applies Bob's, and hers is dropped.
TEST_F(CommitRetry, AnUnsentCommitThatLostTheRaceMeanwhileIsDropped) {
  const std::uint64_t epoch = mls::group_epoch(eve.client.mls, group);
  fail_next_send(Failure::before_hub);
  EXPECT_NE(error_of([&] {
              groups::commit_via_hub(eve.client, group, empty_commit(eve.client, group), {});
            }),
            "");
  groups::commit_via_hub(bob.client, group, empty_commit(bob.client, group), {});

  sync_inbox(eve.client, false);
  EXPECT_EQ(mls::group_epoch(eve.client.mls, group), epoch + 1);
  EXPECT_EQ(mls::epoch_authenticator(eve.client.mls, group),
            mls::epoch_authenticator(bob.client.mls, group))
      << "Bob's commit is the one applied";
  EXPECT_FALSE(eve.client.chats.at(key).unsent.has_value());
  sync_inbox(eve.client, true);

  groups::commit_via_hub(eve.client, group, empty_commit(eve.client, group), {});
  sync_inbox(bob.client, true);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), epoch + 2);
  EXPECT_EQ(eve.client.chats.at(key).frozen, "");
  EXPECT_EQ(bob.client.chats.at(key).frozen, "");
}

// Eve's commits of a leave and of an add: once with the hub's answer, once with the answer
// lost and the echo settling them. Both roads end with the same chat: the leave noted, the
// newcomer queued for device sync and their add request marked "added".
TEST_F(CommitRetry, TheEchoOfAnOwnCommitBringsWhatItsAnswerWould) {
  std::vector<Client> cat = test::multi_device(server, dir.path(), "cat", 1);
  Registration dan = register_account(dir / "dan", server.url(), "dan", std::nullopt);
  test::become_contacts(cat[0], eve.client);

  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "answer lost" : "answered");
    const Bytes g = test::make_group_chat(eve.client, {&bob.client, &cat[0]});
    const std::string k = group_key(g);
    sync_inbox(eve.client, true);

    // Cat leaves; Eve's housekeeping commits the leave.
    groups::send_leave(cat[0], g);
    cat[0].chats.at(k).leaving = true;
    if (lost) fail_next_send(Failure::after_hub);
    sync_inbox(eve.client, true);
    if (lost) {
      EXPECT_TRUE(eve.client.chats.at(k).unsent.has_value());
      sync_inbox(eve.client, true);
    }
    EXPECT_EQ(people(eve.client, g), (std::set<std::string>{eve.client.id, bob.client.id}));
    const auto notes = notes_of(eve.client, k);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "@cat.hs1.test left the group"), 1)
        << testing::PrintToString(notes);

    // Eve adds Dan, whom she has no record of, carrying out his approved add request.
    Message request;
    request.id = "request";
    request.add_who = dan.client.id;
    request.add_state = "approved";
    eve.client.chats.at(k).messages.push_back(request);
    eve.client.device_sync.clear();
    const auto present = people(eve.client, g);
    auto with_dan = present;
    with_dan.insert(dan.client.id);
    const auto packages = contacts::claim_key_packages(eve.client, dan.client.id, {}, std::nullopt);
    auto add = mls::commit_members(
        eve.client.mls, g, packages, {},
        groups::copy_group_record(mls::group_extension(eve.client.mls, g), present, with_dan,
                                  mls::group_epoch(eve.client.mls, g)));
    if (lost) fail_next_send(Failure::after_hub);
    const std::string error =
        error_of([&] { groups::commit_via_hub(eve.client, g, std::move(add), {dan.client.id}); });
    EXPECT_EQ(error.empty(), !lost) << error;
    if (lost) sync_inbox(eve.client, true);
    EXPECT_TRUE(people(eve.client, g).contains(dan.client.id));
    const Message* m = find_message("request", eve.client.chats.at(k).messages);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->add_state, "added");
    EXPECT_TRUE(eve.client.device_sync.contains(dan.client.id));
    EXPECT_FALSE(eve.client.chats.at(k).unsent.has_value());
  }
}

}  // namespace
}  // namespace corvane::client
