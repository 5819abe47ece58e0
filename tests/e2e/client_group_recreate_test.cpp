// Re-creating a group whose hub is gone, on the re-creator's own homeserver, and each other
// member's answer to it, through the real inbox pass on every device.
#include <gtest/gtest.h>

#include <atomic>

#include "core/client/contacts/contacts.h"
#include "core/client/groups/recreate.h"
#include "core/client/inbox.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_chat.h"
#include "tests/e2e/support/group_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::client {
namespace {

using test::has_note;
using test::notes_of;

using test::error_of;
using test::group_key;
using test::people;

// Handles of the IDs, in identity-ID order, as `c` shows them.
std::vector<std::string> handles(const Client& c, const std::set<std::string>& ids) {
  return handle_list(c, ids);
}

class Recreate : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }

  Registration make(test::RunningServer& server, std::string_view name) {
    return register_account(dir / std::string(name), server.url(), name, std::nullopt);
  }

  test::TempDir dir;
  test::TwoServers servers;
};

// Ann's server hubs the group and goes away. Bob re-creates it on his own server with the
// people who are his contacts; Eve, whom he doesn't know, stays out. Cat switches on both her
// devices and keeps the old history; Dan keeps the old group.
TEST_F(Recreate, AGroupWhoseHubIsGoneIsRecreatedAndEachMemberChooses) {
  Registration ann = make(servers.hs1, "ann");
  Registration bob = make(servers.hs2, "bob");
  std::vector<Client> cat = test::multi_device(servers.hs2, dir.path(), "cat", 2);
  Registration dan = make(servers.hs2, "dan");
  Registration eve = make(servers.hs2, "eve");
  const std::vector<Client*> everyone = {&ann.client, &bob.client, &cat[0],
                                         &cat[1],     &dan.client, &eve.client};
  test::know_each_other(everyone);
  // Where each account lives, as a contact request across servers would have told them.
  for (Client* a : everyone)
    for (Client* b : everyone) a->chain_homes[b->id] = b->handle.substr(b->handle.find('.') + 1);
  bob.client.peers.erase(eve.client.id);
  eve.client.peers.erase(bob.client.id);

  const Bytes old_group =
      test::make_group_chat(ann.client, {&bob.client, &cat[0], &cat[1], &dan.client, &eve.client});
  const std::string key = group_key(old_group);
  const std::vector<Client*> members = {&bob.client, &cat[0], &cat[1], &dan.client, &eve.client};
  test::sync_until_quiet(members);
  // Each device's own: the same lines, but a note's time is when that device wrote it.
  const std::map<const Client*, std::vector<Message>> cat_history = {
      {&cat[0], cat[0].chats.at(key).messages}, {&cat[1], cat[1].chats.at(key).messages}};
  servers.hs1.stop();

  const std::vector<std::string> left_out = groups::recreate_group(bob.client, key);
  const std::string eve_handle = "@" + handle_of(bob.client, eve.client.id);
  EXPECT_EQ(left_out, std::vector<std::string>{eve_handle});
  const Chat& bobs = bob.client.chats.at(key);
  ASSERT_TRUE(bobs.group);
  const Bytes new_group = *bobs.group;
  EXPECT_NE(new_group, old_group);
  EXPECT_EQ(notes_of(bob.client, key).back(),
            eve_handle +
                " aren't your contacts, so they weren't added. Someone who knows them can add "
                "them, and you approve.");
  EXPECT_TRUE(has_note(bob.client, key, "You re-created this group"));

  test::sync_until_quiet(members);
  const std::string new_key = group_key(new_group);
  const std::set<std::string> carried = {bob.client.id, cat[0].id, dan.client.id};
  for (Client* c : {&cat[0], &cat[1], &dan.client}) {
    SCOPED_TRACE(c->handle);
    ASSERT_TRUE(c->chats.contains(new_key));
    const Chat& old = c->chats.at(key);
    ASSERT_TRUE(old.successor);
    EXPECT_EQ(old.successor->key, new_key);
    EXPECT_EQ(old.successor->by, bob.client.id);
    const auto info = groups::successor_info(*c, key);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->missing, handles(*c, {ann.client.id, eve.client.id}));
    EXPECT_TRUE(info->extra.empty());
    EXPECT_EQ(info->admins, std::vector<std::string>{handle_of(*c, bob.client.id)});
    EXPECT_TRUE(info->admins_changed);
  }
  EXPECT_FALSE(eve.client.chats.contains(new_key));

  for (Client* c : {&cat[0], &cat[1]}) {
    SCOPED_TRACE(c->handle);
    groups::switch_group(*c, key);
    const Chat& chat = c->chats.at(key);
    EXPECT_EQ(chat.group, new_group);
    EXPECT_FALSE(chat.successor);
    EXPECT_FALSE(c->chats.contains(new_key));
    const auto& history = cat_history.at(c);
    ASSERT_GT(chat.messages.size(), history.size());
    EXPECT_TRUE(std::equal(history.begin(), history.end(), chat.messages.begin()))
        << "the old history comes first";
    EXPECT_EQ(chat.messages.back().body, "You switched to the re-created group");
  }
  EXPECT_EQ(notes_of(cat[0], key), notes_of(cat[1], key));

  groups::keep_group(dan.client, key);
  EXPECT_EQ(dan.client.chats.at(key).group, old_group);
  EXPECT_FALSE(dan.client.chats.at(key).successor);
  EXPECT_TRUE(dan.client.chats.contains(new_key));

  // Whoever is in it sees the same group.
  test::sync_until_quiet({&bob.client, &cat[0], &cat[1], &dan.client});
  const std::string extension =
      mls::serialize_group_extension(mls::group_extension(bob.client.mls, new_group));
  for (Client* c : {&bob.client, &cat[0], &cat[1], &dan.client}) {
    SCOPED_TRACE(c->handle);
    EXPECT_EQ(people(*c, new_group), carried);
    EXPECT_EQ(mls::serialize_group_extension(mls::group_extension(c->mls, new_group)), extension);
    EXPECT_EQ(mls::group_extension(c->mls, new_group).replaces, old_group);
    EXPECT_EQ(mls::epoch_authenticator(c->mls, new_group),
              mls::epoch_authenticator(bob.client.mls, new_group));
  }
}

// Bob adds someone new to the re-created group after Dan linked to it: Dan is shown who that
// is and can't switch.
TEST_F(Recreate, ASuccessorWithANewcomerRefusesTheSwitch) {
  Registration bob = make(servers.hs2, "bob");
  Registration dan = make(servers.hs2, "dan");
  Registration fay = make(servers.hs2, "fay");
  test::know_each_other({&bob.client, &dan.client, &fay.client});
  const Bytes old_group = test::make_group_chat(bob.client, {&dan.client});
  const std::string key = group_key(old_group);
  test::sync_until_quiet({&bob.client, &dan.client});

  groups::recreate_group(bob.client, key);
  const Bytes new_group = *bob.client.chats.at(key).group;
  test::sync_until_quiet({&bob.client, &dan.client});
  ASSERT_TRUE(dan.client.chats.at(key).successor);

  groups::commit_add_devices(
      bob.client, new_group,
      contacts::claim_key_packages(bob.client, fay.client.id, {}, std::nullopt));
  test::sync_until_quiet({&bob.client, &dan.client, &fay.client});
  const auto info = groups::successor_info(dan.client, key);
  ASSERT_TRUE(info);
  const std::string fay_handle = handle_of(dan.client, fay.client.id);
  EXPECT_EQ(info->extra, std::vector<std::string>{fay_handle});

  const ChatMap before = dan.client.chats;
  EXPECT_EQ(error_of([&] { groups::switch_group(dan.client, key); }),
            "@" + fay_handle + " wasn't in this group, so you can't switch to the re-created one");
  EXPECT_EQ(dan.client.chats, before);
}

// The hub refuses the commit that brings the people into the new group: the chat stays on
// the old group, which stays registered, and the new group is gone from the device and
// released on the server.
TEST_F(Recreate, ARefusedCommitLeavesTheOldChatAsItWas) {
  test::ServerProxy proxy(servers.hs2);
  std::atomic<bool> refuse{false};
  proxy.set_before([&](const test::StubRequest& r) -> std::optional<test::StubResponse> {
    if (r.target.ends_with("/send") && r.body.find("\"welcomes\"") != std::string::npos &&
        refuse.exchange(false))
      return test::StubResponse{
          200, R"({"results":[{"status":"rejected","error":"forbidden","msg":"no"}]})", {}, {}};
    return std::nullopt;
  });
  Registration bob = register_account(dir / "bob", proxy.url(), "bob", std::nullopt);
  Registration dan = make(servers.hs2, "dan");
  test::know_each_other({&bob.client, &dan.client});
  const Bytes old_group = test::make_group_chat(bob.client, {&dan.client});
  const std::string key = group_key(old_group);
  test::sync_until_quiet({&bob.client, &dan.client});

  const ChatMap chats_before = bob.client.chats;
  const auto store_before = bob.client.mls.store().entries();
  const std::size_t seen = proxy.requests().size();
  refuse = true;
  EXPECT_NE(error_of([&] { groups::recreate_group(bob.client, key); }), "");
  EXPECT_EQ(bob.client.chats, chats_before);
  EXPECT_EQ(bob.client.mls.store().entries(), store_before);

  std::string created, released;
  const auto requests = proxy.requests();
  for (std::size_t i = seen; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.target.ends_with("/groups/create"))
      created = json::base64url(json::get_bytes(json::parse(r.body), "group"));
    if (r.target.ends_with("/groups/unregister")) {
      EXPECT_TRUE(released.empty()) << "one group released";
      released = json::base64url(json::get_bytes(json::parse(r.body), "group"));
    }
  }
  EXPECT_NE(created, "");
  EXPECT_EQ(released, created) << "the new group is released, the old one kept";

  // The old group still works: a second try goes through.
  groups::recreate_group(bob.client, key);
  test::sync_until_quiet({&bob.client, &dan.client});
  EXPECT_TRUE(dan.client.chats.at(key).successor);
}

}  // namespace
}  // namespace corvane::client
