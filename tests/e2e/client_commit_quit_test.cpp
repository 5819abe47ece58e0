// A device that quits while its own commit is on its way: the profile on disk at the moment
// the hub took the commit still carries on in the group, and a profile that lost the commit
// says its chat is stuck instead of falling behind without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/client/content/content.h"
#include "core/client/groups/settings.h"
#include "core/client/groups/state.h"
#include "core/client/inbox.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/folder_copy.h"
#include "tests/e2e/support/group_chat.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using test::says;

using test::FolderCopy;
using test::StubRequest;
using test::StubResponse;

bool is_commit_send(const StubRequest& r) {
  return r.method == "POST" && r.target.ends_with("/send") &&
         r.body.find("\"mls\":\"commit\"") != std::string::npos;
}

// Eve (through a proxy that sees the hub's answers) and Bob share a group Eve made.
class CommitQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    // Runs once the hub has answered Eve's commit send, while her device still waits for the
    // answer: the moment a quit would end the process.
    proxy.set_after(
        [this](const StubRequest& r, const StubResponse&) -> std::optional<StubResponse> {
          if (is_commit_send(r) && at_answer) std::exchange(at_answer, nullptr)();
          return std::nullopt;
        });
    test::become_contacts(bob.client, eve.client);
    group = test::make_group_chat(eve.client, {&bob.client});
    key = test::group_key(group);
    test::sync_until_quiet({&eve.client, &bob.client});
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  test::ServerProxy proxy{server};
  std::function<void()> at_answer;
  Registration eve = register_account(dir / "eve", proxy.url(), "eve", std::nullopt);
  Registration bob = register_account(dir / "bob", server.url(), "bob", std::nullopt);
  Bytes group;
  std::string key;
};

// Eve makes Bob an admin and her device quits at once; loaded from the folder as the quit
// left it, it applies its own commit, reads what Bob writes next and reaches him.
TEST_F(CommitQuit, AQuitRightAfterTheHubTookTheCommitLeavesAProfileThatCarriesOn) {
  FolderCopy quit(eve.client.folder, dir / "eve-at-quit");
  const std::uint64_t epoch = mls::group_epoch(eve.client.mls, group);
  at_answer = [&] { quit.take(); };
  groups::set_admin(eve.client, key, bob.client.handle, true);
  ASSERT_FALSE(at_answer) << "the commit went out";
  quit.put_back();
  eve.client = store::load_profile(eve.client.folder);

  test::sync_until_quiet({&eve.client, &bob.client});
  EXPECT_EQ(mls::group_epoch(eve.client.mls, group), epoch + 1);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), epoch + 1);
  EXPECT_FALSE(eve.client.chats.at(key).unsent.has_value());
  EXPECT_EQ(eve.client.chats.at(key).frozen, "");
  content::send_text(bob.client, key, "after your quit");
  test::sync_until_quiet({&eve.client, &bob.client});
  EXPECT_TRUE(says(eve.client, key, "after your quit"));
  content::send_text(eve.client, key, "back again");
  test::sync_until_quiet({&eve.client, &bob.client});
  EXPECT_TRUE(says(bob.client, key, "back again"));
  EXPECT_FALSE(groups::is_stuck(eve.client, key));
}

// A profile from before Eve's commit (put back from an older copy) can't apply what the hub
// took from her: the chat is marked stuck with a note that says why, whether the commit comes
// as its relayed copy or through a catch-up started by Bob's next message.
TEST_F(CommitQuit, AProfileThatLostItsOwnTakenCommitMarksTheChatStuck) {
  struct Case {
    const char* name;
    bool bob_writes_first;  // Bob's message names a later epoch: a catch-up fetches the commit
  } cases[] = {{"the relayed copy", false}, {"a catch-up", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes g = test::make_group_chat(eve.client, {&bob.client});
    const std::string k = test::group_key(g);
    test::sync_until_quiet({&eve.client, &bob.client});
    FolderCopy before(eve.client.folder, dir / "eve-before");
    before.take();
    groups::set_admin(eve.client, k, bob.client.handle, true);
    before.put_back();
    eve.client = store::load_profile(eve.client.folder);
    if (c.bob_writes_first) {
      test::sync_once(bob.client);
      content::send_text(bob.client, k, "are you there");
      // Eve's inbox still holds the relayed commit; drop it so only the catch-up brings it.
      const auto items = test::inbox_items(eve.client);
      ASSERT_FALSE(items.empty());
      ASSERT_NE(json::to_text(items.front()).find("\"mls\":\"commit\""), std::string::npos);
      json::JsonValue ack = json::JsonValue::object();
      ack.set("upto", json::get_text(items.front(), "cursor"));
      eve.client.api.request("POST", "inbox/ack", ack);
    }

    test::sync_until_quiet({&eve.client, &bob.client});
    const Chat& chat = eve.client.chats.at(k);
    EXPECT_NE(chat.frozen, "");
    EXPECT_TRUE(groups::is_stuck(eve.client, k));
    const auto notes = test::notes_of(eve.client, k);
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [](const std::string& n) {
                              return n.find("it can't apply its own path") != std::string::npos;
                            }),
              1)
        << testing::PrintToString(notes);
  }
}

}  // namespace
}  // namespace corvane::client
