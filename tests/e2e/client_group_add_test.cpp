// Adding people to a group chat through real hubs: an admin's add, and a member's request
// that an admin approves and the requester's own housekeeping commits inside its inbox pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/client/chats/send.h"
#include "core/client/content/content.h"
#include "core/client/groups/add.h"
#include "core/client/groups/approvals.h"
#include "core/client/inbox.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "crypto/random.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_chat.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using test::has_note;
using test::notes_of;

using json::JsonValue;
using test::error_of;
using test::people;

const Message& request_in(const Client& c, const std::string& key, const std::string& id) {
  for (const auto& m : c.chats.at(key).messages)
    if (m.id == id && !m.add_who.empty()) return m;
  throw Error::literal("no request " + id + " in " + c.handle + "'s chat");
}

// The request a non-admin's `group_add` just made: the chat's last request message.
std::string last_request(const Client& c, const std::string& key) {
  const auto& messages = c.chats.at(key).messages;
  for (auto m = messages.rbegin(); m != messages.rend(); ++m)
    if (!m->add_who.empty()) return m->id;
  throw Error::literal("no request in " + c.handle + "'s chat");
}

class GroupAdd : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    // Bob reaches the server through the proxy, which can say that Dan has no key packages.
    proxy.set_before([this](const test::StubRequest& r) -> std::optional<test::StubResponse> {
      if (!r.target.ends_with("/keypackages/claim") ||
          r.body.find(dan.client.id) == std::string::npos)
        return std::nullopt;
      ++dan_claims;
      if (!dan_has_no_packages) return std::nullopt;
      return test::StubResponse{200, R"({"packages":[]})", {}, std::nullopt};
    });
    test::become_contacts(bob.client, ann.client);
    test::become_contacts(cat.client, ann.client);
    test::become_contacts(bob.client, dan.client);
    test::become_contacts(dan.client, ann.client);
    test::know_each_other({&ann.client, &bob.client, &cat.client, &dan.client});
    // Ann is the only admin; Bob and Cat are members.
    group = test::make_group_chat(ann.client, {&bob.client, &cat.client});
    key = test::group_key(group);
    test::sync_until_quiet(everyone_but_dan());
  }
  void TearDown() override { platform::set_clock_offset(0); }

  std::vector<Client*> everyone_but_dan() { return {&ann.client, &bob.client, &cat.client}; }
  std::vector<Client*> everyone() { return {&ann.client, &bob.client, &cat.client, &dan.client}; }

  // Sets both this process's clock and the server's to `seconds` after the first call, however
  // long the test has run in real time since: a slow machine must not move a pass past a due
  // time.
  void clock_at(std::int64_t seconds) {
    if (!began) began = platform::unix_now();
    const std::int64_t offset = static_cast<std::int64_t>(*began) + seconds -
                                static_cast<std::int64_t>(platform::unix_now());
    JsonValue skew = JsonValue::object();
    skew.set("skew", offset);
    ASSERT_EQ(server.admin("clock", skew).first, 200);
    platform::set_clock_offset(offset);
  }
  std::optional<std::uint64_t> began;

  // Every device holds the same members and epoch, Dan among them, and none froze the chat.
  void expect_dan_in_everywhere(std::uint64_t epoch) {
    const std::set<std::string> four{ann.client.id, bob.client.id, cat.client.id, dan.client.id};
    for (Client* c : everyone()) {
      SCOPED_TRACE(c->handle);
      ASSERT_TRUE(c->chats.contains(key));
      EXPECT_EQ(people(*c, group), four);
      EXPECT_EQ(mls::group_epoch(c->mls, group), epoch);
      EXPECT_EQ(c->chats.at(key).frozen, "");
    }
    EXPECT_EQ(mls::epoch_authenticator(ann.client.mls, group),
              mls::epoch_authenticator(dan.client.mls, group));
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  test::ServerProxy proxy{server};
  std::atomic<int> dan_claims{0};
  std::atomic<bool> dan_has_no_packages{false};
  Registration ann = register_account(dir / "ann", server.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", proxy.url(), "bob", std::nullopt);
  Registration cat = register_account(dir / "cat", server.url(), "cat", std::nullopt);
  Registration dan = register_account(dir / "dan", server.url(), "dan", std::nullopt);
  Bytes group;
  std::string key;
};

TEST_F(GroupAdd, AnAdminAddsAPersonAndEveryDeviceSeesTheSameGroup) {
  const std::uint64_t epoch = mls::group_epoch(ann.client.mls, group);
  EXPECT_EQ(groups::add_member(ann.client, key, "@dan.hs1.test"), "added");
  EXPECT_EQ(mls::group_epoch(ann.client.mls, group), epoch + 1);
  EXPECT_TRUE(has_note(ann.client, key, "You added @dan.hs1.test"));
  EXPECT_FALSE(mls::group_extension(ann.client.mls, group).approval) << "an admin needs none";

  test::sync_until_quiet(everyone());
  expect_dan_in_everywhere(epoch + 1);
  for (Client* c : {&bob.client, &cat.client}) {
    SCOPED_TRACE(c->handle);
    EXPECT_TRUE(has_note(*c, key, "@ann.hs1.test added @dan.hs1.test"))
        << testing::PrintToString(notes_of(*c, key));
  }

  // Once in, adding again is refused before anything is sent, for admins and members alike.
  for (Client* c : {&ann.client, &bob.client}) {
    SCOPED_TRACE(c->handle);
    const std::size_t messages = c->chats.at(key).messages.size();
    EXPECT_EQ(error_of([&] { groups::add_member(*c, key, dan.client.id); }),
              "@dan.hs1.test is already in this group");
    EXPECT_EQ(c->chats.at(key).messages.size(), messages);
    EXPECT_EQ(mls::group_epoch(c->mls, group), epoch + 1);
  }
}

// Bob sends before he has seen the commit that added Dan: his message goes again at the new
// epoch, so Dan reads it as well as everyone else.
TEST_F(GroupAdd, AMessageFromAMemberWhoHasntSeenTheAddReachesTheNewMemberAndEveryoneElse) {
  clock_at(60);  // what Bob knows of Dan's devices is from before the add
  const std::uint64_t epoch = mls::group_epoch(ann.client.mls, group);
  ASSERT_EQ(groups::add_member(ann.client, key, dan.client.id), "added");
  ASSERT_EQ(mls::group_epoch(bob.client.mls, group), epoch);
  content::send_text(bob.client, key, "before I saw Dan");
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), epoch + 1);
  test::sync_until_quiet(everyone());
  expect_dan_in_everywhere(epoch + 1);
  for (Client* c : everyone()) {
    SCOPED_TRACE(c->handle);
    const auto lines = test::bodies(*c, key);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "before I saw Dan"), 1);
  }
}

// Bob's message reached the hub just before Ann's commit, which Ann merged at once: her device
// still reads it with the keys of the epoch it was sent in.
TEST_F(GroupAdd, AMessageTheHubTookJustBeforeACommitIsReadByTheCommitter) {
  clock_at(60);  // what Bob knows of Dan's devices is from before the add
  const std::uint64_t epoch = mls::group_epoch(ann.client.mls, group);
  content::send_text(bob.client, key, "just before the add");
  ASSERT_EQ(groups::add_member(ann.client, key, dan.client.id), "added");
  ASSERT_EQ(mls::group_epoch(ann.client.mls, group), epoch + 1);
  test::sync_until_quiet(everyone());
  expect_dan_in_everywhere(epoch + 1);
  for (Client* c : everyone_but_dan()) {
    SCOPED_TRACE(c->handle);
    const auto lines = test::bodies(*c, key);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "just before the add"), 1);
  }
}

TEST_F(GroupAdd, AMemberAsksAnAdminApprovesAndTheRequestersHousekeepingCommitsTheAdd) {
  const std::uint64_t epoch = mls::group_epoch(ann.client.mls, group);
  EXPECT_EQ(groups::add_member(bob.client, key, "dan.hs1.test"), "requested");
  const std::string id = last_request(bob.client, key);
  EXPECT_EQ(request_in(bob.client, key, id).add_who, dan.client.id);
  EXPECT_EQ(request_in(bob.client, key, id).add_state, "open");
  EXPECT_TRUE(request_in(bob.client, key, id).out);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), epoch) << "asking changes no group";
  EXPECT_EQ(error_of([&] { groups::answer_request(bob.client, key, id, true); }),
            "only an admin can answer that");

  test::sync_once(ann.client);
  EXPECT_EQ(request_in(ann.client, key, id).add_state, "open");
  groups::answer_request(ann.client, key, id, true);
  EXPECT_EQ(request_in(ann.client, key, id).add_state, "approved");
  EXPECT_EQ(error_of([&] { groups::answer_request(ann.client, key, id, false); }),
            "that request was already answered");

  // Bob's own inbox pass takes the answer and its housekeeping commits the add.
  test::sync_once(bob.client);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), epoch + 1);
  EXPECT_EQ(request_in(bob.client, key, id).add_state, "added");
  EXPECT_TRUE(bob.client.chats.at(key).approvals.empty());
  EXPECT_TRUE(has_note(bob.client, key, "You added @dan.hs1.test"))
      << testing::PrintToString(notes_of(bob.client, key));
  const mls::GroupExtension extension = mls::group_extension(bob.client.mls, group);
  ASSERT_TRUE(extension.approval);
  EXPECT_TRUE(extension.used.contains(id)) << "the approval is marked used";

  test::sync_until_quiet(everyone());
  expect_dan_in_everywhere(epoch + 1);
  for (Client* c : {&ann.client, &cat.client}) {
    SCOPED_TRACE(c->handle);
    EXPECT_TRUE(has_note(*c, key, "@bob.hs1.test added @dan.hs1.test"))
        << testing::PrintToString(notes_of(*c, key));
    EXPECT_EQ(request_in(*c, key, id).add_state, "added");
  }
}

TEST_F(GroupAdd, AnAnswerFromAMemberWhoIsntAnAdminIsIgnored) {
  ASSERT_EQ(groups::add_member(bob.client, key, dan.client.id), "requested");
  const std::string id = last_request(bob.client, key);
  test::sync_once(cat.client);
  const std::uint64_t epoch = mls::group_epoch(bob.client.mls, group);

  // Cat, no admin, answers with an approval of her own making.
  groups::ApprovalBody body{group,         json::from_base64url(id),
                            dan.client.id, cat.client.id,
                            epoch,         platform::now() + groups::approval_lifetime};
  chats::send_app_message(cat.client, group,
                          content::add_answer_content(
                              platform::now(), json::from_base64url(id),
                              signed_::to_value(groups::sign_approval(body, cat.client.device))),
                          false);
  test::sync_until_quiet({&bob.client, &ann.client});
  for (Client* c : {&bob.client, &ann.client}) {
    SCOPED_TRACE(c->handle);
    EXPECT_EQ(request_in(*c, key, id).add_state, "open");
    EXPECT_TRUE(c->chats.at(key).approvals.empty());
    EXPECT_EQ(mls::group_epoch(c->mls, group), epoch);
  }

  // The admin's answer still counts.
  groups::answer_request(ann.client, key, id, false);
  test::sync_once(bob.client);
  EXPECT_EQ(request_in(bob.client, key, id).add_state, "declined");
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), epoch);
}

// An admin's approval answers one request: naming someone else in it must not get that person
// added by the requester's device, in the requester's name.
TEST_F(GroupAdd, AnApprovalNamingSomeoneTheRequestDidntAskForAddsNobody) {
  Registration eve = register_account(dir / "eve", server.url(), "eve", std::nullopt);
  test::become_contacts(eve.client, ann.client);
  test::know_each_other({&ann.client, &bob.client, &cat.client, &eve.client});
  ASSERT_EQ(groups::add_member(bob.client, key, dan.client.id), "requested");
  const std::string id = last_request(bob.client, key);
  test::sync_once(ann.client);
  const std::uint64_t epoch = mls::group_epoch(bob.client.mls, group);

  // Ann, the admin, answers Bob's request for Dan with an approval that names Eve.
  groups::ApprovalBody body{group,         json::from_base64url(id),
                            eve.client.id, ann.client.id,
                            epoch,         platform::now() + groups::approval_lifetime};
  chats::send_app_message(ann.client, group,
                          content::add_answer_content(
                              platform::now(), json::from_base64url(id),
                              signed_::to_value(groups::sign_approval(body, ann.client.device))),
                          false);
  test::sync_once(bob.client);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), epoch) << "nobody was added";
  EXPECT_FALSE(people(bob.client, group).contains(eve.client.id));
  EXPECT_FALSE(has_note(bob.client, key, "You added @eve.hs1.test"))
      << testing::PrintToString(notes_of(bob.client, key));
  EXPECT_TRUE(has_note(bob.client, key,
                       "Couldn't add them: the approval names someone the request didn't ask "
                       "to add"))
      << testing::PrintToString(notes_of(bob.client, key));
  EXPECT_NE(request_in(bob.client, key, id).add_state, "added");
  EXPECT_TRUE(bob.client.chats.at(key).approvals.empty()) << "the approval is dropped";
}

TEST_F(GroupAdd, APersonWithoutKeyPackagesIsTriedAgainLaterNotAtEveryPass) {
  const std::uint64_t epoch = mls::group_epoch(ann.client.mls, group);
  ASSERT_EQ(groups::add_member(bob.client, key, dan.client.id), "requested");
  const std::string id = last_request(bob.client, key);
  test::sync_once(ann.client);
  groups::answer_request(ann.client, key, id, true);
  dan_has_no_packages = true;

  struct Pass {
    std::int64_t clock;  // seconds on from the start
    int claims;          // Dan's claims so far, after the pass
  };
  // A minute's wait, then two minutes: no pass in between asks again. The times keep a few
  // seconds from each due time, which the passes themselves take on a loaded machine.
  const Pass passes[] = {{0, 1}, {0, 1}, {30, 1}, {65, 2}, {120, 2}, {175, 2}, {190, 3}};
  for (const Pass& pass : passes) {
    SCOPED_TRACE("at +" + std::to_string(pass.clock) + " s");
    clock_at(pass.clock);
    const auto notes = test::notes_of(test::sync_once(bob.client));
    EXPECT_EQ(dan_claims, pass.claims);
    EXPECT_TRUE(notes.empty()) << notes.front();
    EXPECT_EQ(request_in(bob.client, key, id).add_state, "approved");
    EXPECT_TRUE(bob.client.chats.at(key).approvals.contains(id)) << "kept for a later pass";
    EXPECT_EQ(mls::group_epoch(bob.client.mls, group), epoch);
  }

  // Once Dan has packages, the next due try adds him.
  dan_has_no_packages = false;
  clock_at(190 + 250);
  test::sync_once(bob.client);
  EXPECT_EQ(dan_claims, 4);
  EXPECT_EQ(request_in(bob.client, key, id).add_state, "added");
  EXPECT_TRUE(bob.client.add_retry.empty());
  test::sync_until_quiet(everyone());
  expect_dan_in_everywhere(epoch + 1);
}

}  // namespace
}  // namespace corvane::client
