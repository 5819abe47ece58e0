// Groups whose members live on different homeservers and aren't each other's contacts, made
// and used through the dispatcher against two running test servers, every change carried by
// the members' real inbox passes: Ann on hs1 makes a group with Bob on hs2 and Cat on hs1,
// who are contacts of Ann's only. Everyone joins and talks with everyone, and a device that
// Cat links afterwards reaches both of the others; Cat also finds Bob when her own server
// can't, at the hub of the group she is joining.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/core.h"
#include "core/api/api.h"
#include "core/app/dispatch.h"
#include "core/client/signin.h"
#include "core/identity/identity.h"
#include "core/mls/mls.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::app {
namespace {

Json ok(AppCore& core, std::string_view method, const Json& args = Json::object()) {
  const CommandResult result = dispatch(core, method, args);
  if (!result.ok()) {
    ADD_FAILURE() << method << " " << args.dump() << " failed: " << result.error();
    return Json();
  }
  return result.value();
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The alerts and notes among a device's events, so a refused Welcome shows why.
std::string alerts_of(const std::vector<client::ClientEvent>& events) {
  std::string out;
  for (const auto& e : events)
    if (const auto* alert = std::get_if<client::event::AccountAlert>(&e))
      out += alert->text + "\n";
    else if (const auto* note = std::get_if<client::event::Note>(&e))
      out += note->text + "\n";
  return out;
}

class GroupsAcrossHomes : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    test::become_contacts(of(*bob), of(*ann));
    test::become_contacts(of(*cat), of(*ann));
  }
  void TearDown() override { platform::set_clock_offset(0); }

  static client::Client& of(AppCore& core) { return *core.client; }

  // Inbox passes of every device until all are quiet; answers the alerts they raised.
  std::string sync(const std::vector<AppCore*>& cores) {
    std::vector<client::Client*> clients;
    for (AppCore* c : cores) clients.push_back(&of(*c));
    std::string alerts;
    for (const auto& events : test::sync_until_quiet(clients, 16)) alerts += alerts_of(events);
    return alerts;
  }

  // Ann's group with Bob and Cat, joined by both.
  void make_group() {
    const Json created = ok(*ann, "create_group",
                            {{"name", "Trip"}, {"members", {"@bob.hs2.test", "@cat.hs1.test"}}});
    ASSERT_TRUE(created.is_string()) << created.dump();
    key = created.get<std::string>();
    const std::string alerts = sync({ann.get(), bob.get(), cat.get()});
    for (AppCore* joiner : {bob.get(), cat.get()})
      ASSERT_TRUE(of(*joiner).chats.contains(key))
          << of(*joiner).handle << " didn't join; alerts:\n"
          << alerts;
  }

  // Each of `senders` sends a line to the group; every one of `all` then reads every line.
  void expect_everyone_talks(const std::vector<AppCore*>& senders, const std::vector<AppCore*>& all,
                             const std::string& tag) {
    for (AppCore* c : senders)
      ok(*c, "send", {{"chat", key}, {"text", tag + " from " + c->folder.filename().string()}});
    const std::string alerts = sync(all);
    for (AppCore* reader : all)
      for (AppCore* sender : senders) {
        const std::string line = tag + " from " + sender->folder.filename().string();
        EXPECT_TRUE(holds(test::bodies(of(*reader), key), line))
            << reader->folder.filename() << " misses \"" << line << "\"; alerts:\n"
            << alerts;
      }
  }

  std::unique_ptr<AppCore> signed_in_core(const std::string& url, std::string_view name) {
    auto core = std::make_unique<AppCore>(dir / std::string(name));
    core->client.emplace(client::register_account(core->folder, url, name, std::nullopt).client);
    return core;
  }

  test::TempDir dir;
  test::TwoServers servers;
  // Cat reaches hs1 through a proxy that passes everything on unless a test says otherwise.
  test::ServerProxy cats_server{servers.hs1};
  std::unique_ptr<AppCore> ann = signed_in_core(servers.hs1.url(), "ann");
  std::unique_ptr<AppCore> bob = signed_in_core(servers.hs2.url(), "bob");
  std::unique_ptr<AppCore> cat = signed_in_core(cats_server.url(), "cat");
  std::string key;
};

TEST_F(GroupsAcrossHomes, MembersWhoArentContactsJoinAndTalk) {
  ASSERT_NO_FATAL_FAILURE(make_group());
  const std::vector<AppCore*> all{ann.get(), bob.get(), cat.get()};
  expect_everyone_talks(all, all, "hello");
}

TEST_F(GroupsAcrossHomes, ADeviceLinkedLaterReachesEveryMember) {
  ASSERT_NO_FATAL_FAILURE(make_group());
  // Bob, who isn't Cat's contact, hears nothing of her chain's changes and judges the commit
  // that adds her laptop by the copy he fetched when he joined, unless it is older than the
  // commit's time. Both fall in one second on a quick machine; the hub's clock running ahead
  // keeps them apart, as they are when people link a device in real life.
  json::JsonValue ahead = json::JsonValue::object();
  ahead.set("skew", 2);
  ASSERT_EQ(servers.hs1.admin("clock", ahead).first, 200);
  AppCore laptop{dir / "cat-laptop"};
  const Json shown =
      ok(laptop, "begin_link", {{"server", servers.hs1.url()}, {"handle", "cat.hs1.test"}});
  ok(*cat, "start_approval", {{"code", shown["code"]}, {"name", "Laptop"}, {"scanned", true}});
  ASSERT_EQ(ok(*cat, "finish_approval"), true);
  ok(laptop, "finish_link");
  ASSERT_TRUE(laptop.client);

  const std::vector<AppCore*> all{ann.get(), bob.get(), cat.get(), &laptop};
  const std::string alerts = sync(all);
  ASSERT_TRUE(of(laptop).chats.contains(key)) << "the laptop didn't join; alerts:\n" << alerts;
  ASSERT_TRUE(of(laptop).chats.at(key).group);
  expect_everyone_talks(all, all, "later");
}

// A homeserver may answer a look-up without a home only for its own accounts and the
// caller's contacts, or answer it with a chain that isn't the account's. Cat's does one or
// the other here for Bob, who is neither; the group's hub has moved to Bob's server, which
// Cat knows of from nothing else. Cat finds Bob there all the same, and keeps Bob's own chain.
class HubLookups : public GroupsAcrossHomes, public ::testing::WithParamInterface<std::string> {};

TEST_P(HubLookups, AJoinerLooksForMembersAtTheGroupsHub) {
  const std::string bobs_chain = "/chain/" + api::percent_encode(of(*bob).id) + "?home=";
  test::StubResponse answer{404, R"({"error":"no-account","msg":"no such account here"})",
                            {{"Content-Type", "application/quendary+json"}}, std::nullopt};
  if (GetParam() == "another account's chain") {
    answer.status = 200;
    answer.body = json::to_text(of(*ann).api.request("GET", "chain/" + of(*ann).id + "?home="));
  }
  // The proxy's thread counts; the hook may outlive this body when an assertion ends it.
  const auto answered = std::make_shared<std::atomic<int>>(0);
  cats_server.set_before([bobs_chain, answer, answered](const test::StubRequest& r) {
    std::optional<test::StubResponse> instead;
    const std::size_t at = r.target.find(bobs_chain);
    const std::size_t end = at + bobs_chain.size();
    if (at != std::string::npos && (end == r.target.size() || r.target[end] == '&')) {
      ++*answered;
      instead = answer;
    }
    return instead;
  });
  const Json created = ok(*ann, "create_group", {{"name", "Trip"}, {"members", {"@bob.hs2.test"}}});
  ASSERT_TRUE(created.is_string()) << created.dump();
  key = created.get<std::string>();
  sync({ann.get(), bob.get()});
  ok(*ann, "group_admin", {{"chat", key}, {"who", "@bob.hs2.test"}});
  sync({ann.get(), bob.get()});
  ok(*bob, "group_move_hub", {{"chat", key}});
  sync({ann.get(), bob.get()});
  ASSERT_EQ(mls::group_extension(of(*ann).mls, *of(*ann).chats.at(key).group).hub, "hs2.test");

  ok(*ann, "group_add", {{"chat", key}, {"who", "@cat.hs1.test"}});
  const std::vector<AppCore*> all{ann.get(), bob.get(), cat.get()};
  const std::string alerts = sync(all);
  ASSERT_TRUE(of(*cat).chats.contains(key)) << "Cat didn't join; alerts:\n" << alerts;
  EXPECT_GT(*answered, 0);
  ASSERT_TRUE(of(*cat).chains.contains(of(*bob).id));
  EXPECT_EQ(identity::validate_chain(of(*cat).chains.at(of(*bob).id)).back().state.id,
            of(*bob).id);
  expect_everyone_talks(all, all, "moved");
  cats_server.set_before({});
}

INSTANTIATE_TEST_SUITE_P(CatsServer, HubLookups,
                         ::testing::Values("nothing", "another account's chain"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "nothing" ? std::string("SaysNothing")
                                                          : std::string("GivesAnotherChain");
                         });

}  // namespace
}  // namespace corvane::app
