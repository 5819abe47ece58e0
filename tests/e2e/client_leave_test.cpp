// Leaving a group chat: the leaver's proposal, carried out by whichever member's device
// commits it first, applied through the real inbox pass on every device.
#include <gtest/gtest.h>

#include "core/client/groups/commit.h"
#include "core/client/inbox.h"
#include "core/client/store/store.h"
#include "tests/e2e/support/group_chat.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/three_people.h"

namespace corvane::client {
namespace {

using test::has_note;
using test::notes_of;

using test::group_key;
using test::people;

// Ann is the group's only admin; Bob and Cat (two devices) are members.
class Leave : public test::ThreePeople {
 protected:
  void SetUp() override {
    ThreePeople::SetUp();
    group = test::make_group_chat(ann.client, {&bob.client, &cat[0], &cat[1]});
    key = group_key(group);
    sync_inbox(ann.client, true);
  }

  Bytes group;
  std::string key;
};

// Cat leaves; Bob, who is no admin, is the first to commit her leave. Every device applies
// the commit: none of them freezes the group, and Ann's and Bob's agree on who is left.
TEST_F(Leave, AMemberWhoIsntAnAdminCommitsAnothersLeaveAndEveryDeviceAppliesIt) {
  const std::uint64_t epoch = mls::group_epoch(ann.client.mls, group);
  ASSERT_EQ(people(bob.client, group),
            (std::set<std::string>{ann.client.id, bob.client.id, cat[0].id}));

  // What leaving does on the leaver's device: the proposals out, the chat marked.
  groups::send_leave(cat[0], group);
  cat[0].chats.at(key).leaving = true;
  store::save_profile(cat[0]);

  sync_inbox(bob.client, true);
  ASSERT_EQ(mls::group_epoch(bob.client.mls, group), epoch + 1)
      << "Bob's housekeeping commits the leave";
  for (Client* c : {&ann.client, &cat[0], &cat[1]}) sync_inbox(*c, true);

  const std::set<std::string> remaining = {ann.client.id, bob.client.id};
  for (Client* c : {&ann.client, &bob.client}) {
    SCOPED_TRACE(c->handle);
    const Chat& chat = c->chats.at(key);
    EXPECT_EQ(chat.frozen, "") << "the leave broke no rule";
    EXPECT_EQ(mls::group_epoch(c->mls, group), epoch + 1);
    EXPECT_EQ(people(*c, group), remaining);
    EXPECT_TRUE(has_note(*c, key, "@cat.hs1.test left the group"))
        << testing::PrintToString(notes_of(*c, key));
    for (const auto& note : notes_of(*c, key))
      EXPECT_FALSE(note.starts_with("A change to this group broke the group rules")) << note;
  }
  EXPECT_EQ(mls::epoch_authenticator(ann.client.mls, group),
            mls::epoch_authenticator(bob.client.mls, group));
  for (Client* c : {&cat[0], &cat[1]}) {
    SCOPED_TRACE(c->handle);
    const Chat& chat = c->chats.at(key);
    EXPECT_EQ(chat.frozen, "");
    EXPECT_TRUE(chat.left);
    EXPECT_FALSE(chat.leaving);
  }
  EXPECT_TRUE(has_note(cat[1], key, "You left the group from another device"));

  // The group goes on without her: a later commit of Ann's is taken and reaches Bob.
  sync_inbox(ann.client, true);
  groups::commit_via_hub(ann.client, group,
                         mls::commit_members(ann.client.mls, group, {}, {}, std::nullopt), {});
  sync_inbox(bob.client, true);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), epoch + 2);
  EXPECT_EQ(bob.client.chats.at(key).frozen, "");
}

}  // namespace
}  // namespace corvane::client
