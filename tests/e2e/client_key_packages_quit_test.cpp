// A device that quits right after the server took its key packages: the profile on disk at
// that moment holds the packages' private keys or still owes the upload, so a Welcome made
// with one of those packages, or with the ones the restarted device uploads, is one it opens.
// Shown for the setup a registration left to the next sign-in, for a re-join as a new device
// stopped twice, once after its chain entry and once after its key packages, and for a move's
// sign-in at the new home.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "core/client/contacts/contacts.h"
#include "core/client/contacts/invites.h"
#include "core/client/content/content.h"
#include "core/client/groups/create.h"
#include "core/client/inbox.h"
#include "core/client/moving/move.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/folder_copy.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using json::JsonValue;
using test::says;
using test::StubRequest;
using test::StubResponse;

bool is_upload(const StubRequest& r) {
  return r.method == "POST" && r.target.ends_with("/keypackages/upload");
}

bool is_chain_append(const StubRequest& r) {
  return r.method == "POST" && r.target.ends_with("/chain/append");
}

// Ann's device reaches the homeserver through a proxy that can refuse its key-package upload
// or run something once the server has taken a request, while the device still waits for the
// answer: the moment a quit would end the process.
class KeyPackagesQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    proxy.set_before([this](const StubRequest& r) -> std::optional<StubResponse> {
      if (is_upload(r) && refuse_upload) {
        refuse_upload = false;
        return StubResponse{503, R"({"error":"unavailable","msg":"try later"})", {}, std::nullopt};
      }
      return std::nullopt;
    });
    proxy.set_after(
        [this](const StubRequest& r, const StubResponse&) -> std::optional<StubResponse> {
          if (is_upload(r) && after_upload) std::exchange(after_upload, nullptr)();
          if (is_chain_append(r) && after_entry) std::exchange(after_entry, nullptr)();
          return std::nullopt;
        });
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

  // A text each way in their direct chat, through the ordinary inbox passes.
  void talk(Client& ann, Client& bob) {
    test::sync_until_quiet({&ann, &bob});
    const auto chat = ann.chats.find("d:" + bob.id);
    ASSERT_TRUE(chat != ann.chats.end() && chat->second.group) << "Ann's device isn't in the chat";
    content::send_text(ann, "d:" + bob.id, "from Ann");
    content::send_text(bob, "d:" + ann.id, "from Bob");
    test::sync_until_quiet({&ann, &bob});
    EXPECT_TRUE(says(bob, "d:" + ann.id, "from Ann"));
    EXPECT_TRUE(says(ann, "d:" + bob.id, "from Bob"));
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  test::ServerProxy proxy{server};
  bool refuse_upload = false;
  std::function<void()> after_upload, after_entry;
  std::int64_t skew = 0;
};

// Ann's registration couldn't upload her key packages; she asks Bob to be her contact all the
// same, and her next sign-in quits once the server took the packages. Bob accepts while she
// is away, with one of those packages, and her device, restarted from the folder as the quit
// left it, joins the chat he made.
TEST_F(KeyPackagesQuit, ASignInThatQuitsAfterFinishingTheSetupLeavesTheWelcomeOpenable) {
  refuse_upload = true;
  Registration ann = register_account(dir / "ann", proxy.url(), "ann", std::nullopt);
  ASSERT_FALSE(refuse_upload) << "the registration tried its upload";
  ASSERT_TRUE(ann.client.needs_key_packages);
  Registration bob = register_account(dir / "bob", server.url(), "bob", std::nullopt);
  contacts::send_request(ann.client, contacts::create_invite(bob.client, std::nullopt, false));

  test::FolderCopy quit(ann.client.folder, dir / "ann-at-quit");
  after_upload = [&] { quit.take(); };
  {
    Client next = store::load_profile(ann.client.folder);
    resume_session(next);
  }
  ASSERT_FALSE(after_upload) << "the sign-in uploaded key packages";
  quit.put_back();

  test::sync_once(bob.client);
  contacts::accept_request(bob.client, ann.id);

  Client back = store::load_profile(ann.client.folder);
  resume_session(back);
  EXPECT_FALSE(back.needs_key_packages);
  EXPECT_FALSE(back.pending_recovery_wrap);
  talk(back, bob.client);
}

// Ann's device falls behind and re-joins as a new device; it quits once the chain took the new
// key, and again, restarted, once the server took the new device's key packages. Restarted a
// second time, Bob's device takes it into their chat.
TEST_F(KeyPackagesQuit, ARejoinThatQuitsAfterItsKeyPackagesStillGetsItsChatsBack) {
  Client ann = std::move(test::multi_device(server, dir.path(), "ann", 1).front());
  Client bob = std::move(test::multi_device(server, dir.path(), "bob", 1).front());
  test::become_contacts(bob, ann);
  test::sync_until_quiet({&ann, &bob});
  const auto token = ann.api.token();
  ann.api = api::ApiClient(proxy.url(), "");
  ann.api.set_token(token);
  store::save_profile(ann);
  const identity::DeviceKey old_key = ann.device_key;

  // Twice, five minutes apart, the inbox says Ann fell behind: the second pass re-joins.
  test::FolderCopy at_entry(ann.folder, dir / "ann-at-entry");
  after_entry = [&] { at_entry.take(); };
  for (int sign = 0; sign < 2; ++sign) {
    if (sign > 0) clock_on(300);
    JsonValue body = JsonValue::object();
    body.set("account", ann.id);
    ASSERT_EQ(server.admin("gap", body).first, 200);
    test::sync_once(ann);
  }
  ASSERT_FALSE(after_entry) << "the device posted its chain entry";
  at_entry.put_back();

  test::FolderCopy at_upload(ann.folder, dir / "ann-at-upload");
  after_upload = [&] { at_upload.take(); };
  {
    Client settling = store::load_profile(ann.folder);
    resume_session(settling);
    ASSERT_NE(settling.device_key, old_key) << "the restart finished the re-join";
  }
  ASSERT_FALSE(after_upload) << "the new device uploaded key packages";
  at_upload.put_back();

  Client back = store::load_profile(ann.folder);
  resume_session(back);
  EXPECT_NE(back.device_key, old_key);
  EXPECT_FALSE(back.needs_key_packages);
  talk(back, bob);
}

// Ann moves from hs1 to hs2, where Bob is, and her device quits once hs2 took her key packages.
// While she is away Bob makes a group with her; restarted from the folder as the quit left it,
// her device finishes the move and joins his group.
TEST(MoveKeyPackagesQuit, AMoveThatQuitsAfterItsKeyPackagesLeavesTheWelcomeOpenable) {
  platform::set_clock_offset(0);
  test::TempDir dir;
  test::TwoServers servers;
  test::ServerProxy to_hs2{servers.hs2};
  Registration ann = register_account(dir / "ann", servers.hs1.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", servers.hs2.url(), "bob", std::nullopt);
  test::become_contacts(bob.client, ann.client);

  test::FolderCopy quit(ann.client.folder, dir / "ann-at-quit");
  bool taken = false;
  to_hs2.set_after([&](const StubRequest& r, const StubResponse&) -> std::optional<StubResponse> {
    if (is_upload(r) && !taken) {
      taken = true;
      quit.take();
    }
    return std::nullopt;
  });
  moving::move_account(ann.client, to_hs2.url(), "ann", std::nullopt);
  ASSERT_TRUE(taken) << "the move uploaded key packages at hs2";
  quit.put_back();

  test::sync_until_quiet({&bob.client});
  const ChatKey group = groups::create_group(bob.client, "after the move", {ann.id});

  Client back = store::load_profile(ann.client.folder);
  resume_session(back);
  EXPECT_FALSE(back.pending_move);
  EXPECT_EQ(back.server, "hs2.test");
  test::sync_until_quiet({&back, &bob.client});
  ASSERT_TRUE(back.chats.contains(group)) << "Ann's device didn't join Bob's group";
  content::send_text(bob.client, group, "welcome to hs2");
  test::sync_until_quiet({&back, &bob.client});
  EXPECT_TRUE(says(back, group, "welcome to hs2"));
}

}  // namespace
}  // namespace corvane::client
