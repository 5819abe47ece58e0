// A device that quits while it re-joins as a new device: restarted from the profile as the
// quit left it, it finishes the swap when the chain took the new key and keeps the old one
// when it didn't, and either way signs in and chats again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/client/chains.h"
#include "core/client/content/content.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/folder_copy.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using test::says;

using json::JsonValue;
using test::StubRequest;
using test::StubResponse;

bool is_chain_append(const StubRequest& r) {
  return r.method == "POST" && r.target.ends_with("/chain/append");
}

// Ann's device reaches the homeserver through a proxy that sees its chain entries; she and
// Bob share a direct chat.
class RejoinQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    proxy.set_before([this](const StubRequest& r) -> std::optional<StubResponse> {
      if (!is_chain_append(r) || !before_entry) return std::nullopt;
      std::exchange(before_entry, nullptr)();
      return test::no_answer();
    });
    proxy.set_after(
        [this](const StubRequest& r, const StubResponse&) -> std::optional<StubResponse> {
          if (is_chain_append(r) && after_entry) std::exchange(after_entry, nullptr)();
          return std::nullopt;
        });
    test::become_contacts(bob, ann);
    test::sync_until_quiet({&ann, &bob});
    const auto token = ann.api.token();
    ann.api = api::ApiClient(proxy.url(), "");
    ann.api.set_token(token);
  }
  void TearDown() override { platform::set_clock_offset(0); }

  // Moves the homeserver's clock and this process's corrected clock on together.
  void clock_on(std::int64_t seconds) {
    skew += seconds;
    JsonValue body = JsonValue::object();
    body.set("skew", skew);
    ASSERT_EQ(server.admin("clock", body).first, 200);
    platform::set_clock_offset(skew);
  }

  // Ann's inbox says twice, five minutes apart, that she fell behind: the second pass
  // re-joins.
  void fall_behind() {
    for (int sign = 0; sign < 2; ++sign) {
      if (sign > 0) clock_on(300);
      JsonValue body = JsonValue::object();
      body.set("account", ann.id);
      ASSERT_EQ(server.admin("gap", body).first, 200);
      test::sync_once(ann);
    }
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  test::ServerProxy proxy{server};
  // Run at the device's chain entry: before it reaches the server (which then never gets
  // it), or once the server has taken it.
  std::function<void()> before_entry, after_entry;
  Client ann = std::move(test::multi_device(server, dir.path(), "ann", 1).front());
  Client bob = std::move(test::multi_device(server, dir.path(), "bob", 1).front());
  std::int64_t skew = 0;
};

TEST_F(RejoinQuit, AQuitAtTheChainEntryLeavesAProfileThatSignsInAndChats) {
  struct Case {
    const char* name;
    bool taken;  // the server took the entry before the quit
  } cases[] = {
      // First, so that the re-join that does happen isn't held back for a day.
      {"the entry never reached the server", false},
      {"the server took the entry", true},
  };
  const std::string direct = "d:" + bob.id, with_ann = "d:" + ann.id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const identity::DeviceKey old_key = ann.device_key;
    test::FolderCopy quit(ann.folder, dir / "ann-at-quit");
    (c.taken ? after_entry : before_entry) = [&] { quit.take(); };
    fall_behind();
    ASSERT_FALSE(before_entry || after_entry) << "the device posted its entry";
    quit.put_back();
    ann = store::load_profile(ann.folder);
    resume_session(ann);

    EXPECT_FALSE(ann.pending_rotation.has_value());
    EXPECT_EQ(ann.device_key != old_key, c.taken);
    const identity::ChainState chain = peer_account(bob, ann.id);
    EXPECT_TRUE(chain.devices.contains(ann.device_key));
    EXPECT_EQ(chain.devices.size(), 1u);
    EXPECT_FALSE(store::load_profile(ann.folder).pending_rotation.has_value()) << "saved";

    test::sync_until_quiet({&ann, &bob});
    const std::string from_ann = std::string("from Ann: ") + c.name;
    const std::string from_bob = std::string("from Bob: ") + c.name;
    content::send_text(ann, direct, from_ann);
    content::send_text(bob, with_ann, from_bob);
    test::sync_until_quiet({&ann, &bob});
    EXPECT_TRUE(says(bob, with_ann, from_ann));
    EXPECT_TRUE(says(ann, direct, from_bob));
  }
}

}  // namespace
}  // namespace corvane::client
