// Groups whose members live on different homeservers and aren't each other's contacts, made
// and used through the dispatcher against two running test servers, every change carried by
// the members' real inbox passes: Ann on hs1 makes a group with Bob on hs2 and Cat on hs1,
// who are contacts of Ann's only. Everyone joins and talks with everyone, and a device that
// Cat links afterwards reaches both of the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/app/core.h"
#include "core/app/dispatch.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/inbox.h"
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

  std::unique_ptr<AppCore> signed_in_core(test::RunningServer& server, std::string_view name) {
    auto core = std::make_unique<AppCore>(dir / std::string(name));
    core->client.emplace(
        client::register_account(core->folder, server.url(), name, std::nullopt).client);
    return core;
  }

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

  test::TempDir dir;
  test::TwoServers servers;
  std::unique_ptr<AppCore> ann = signed_in_core(servers.hs1, "ann");
  std::unique_ptr<AppCore> bob = signed_in_core(servers.hs2, "bob");
  std::unique_ptr<AppCore> cat = signed_in_core(servers.hs1, "cat");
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

}  // namespace
}  // namespace corvane::app
