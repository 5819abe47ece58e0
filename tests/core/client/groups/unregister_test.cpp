/*
 * Checks that unregister_chat puts a chat onto its next group, or onto none when `next` is empty,
 * and resets the state left from the old one, without throwing when the server can't be reached.
 * Each case has its own client and reads the chat back under the same key, which the move leaves
 * unchanged. An unknown key is still an error.
 */
#include "core/client/groups/unregister.h"

#include <gtest/gtest.h>

#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::groups {
namespace {

// The offline client's server can't be reached, so every release fails.
TEST(UnregisterChat, MovesTheChatOnWhateverBecomesOfTheRelease) {
  test::TempDir dir;
  struct Case {
    const char* name;
    Bytes next;  // empty: no group
    std::optional<Bytes> group_after;
  };
  const std::vector<Case> cases = {
      {"onto a new group", Bytes(32, 2), Bytes(32, 2)},
      {"onto no group", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = test::offline_client(dir / c.name);
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = Bytes(32, 1);
    // Everything that must be reset starts out set, so a field the call leaves alone fails below.
    chat.left = chat.leaving = true;
    chat.frozen = "broken";
    chat.fail_since = chat.undecided_since = 5;
    chat.successor = Successor{"g:next", "qd:someone"};
    client.chats["g:old"] = chat;

    EXPECT_EQ(test::error_of([&] { unregister_chat(client, "g:old", c.next); }), "");
    const Chat& after = client.chats.at("g:old");
    EXPECT_EQ(after.group, c.group_after);
    EXPECT_FALSE(after.left);
    EXPECT_FALSE(after.leaving);
    EXPECT_EQ(after.frozen, "");
    EXPECT_EQ(after.fail_since, 0u);
    EXPECT_EQ(after.undecided_since, 0u);
    EXPECT_FALSE(after.successor);
    EXPECT_EQ(test::error_of([&] { unregister_chat(client, "g:none", c.next); }), "no such chat");
  }
}

}  // namespace
}  // namespace corvane::client::groups
