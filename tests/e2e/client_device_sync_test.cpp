// The housekeeping after every inbox pass brings each group in line with the devices its
// members' accounts list: a device added to an account joins the shared groups, a removed
// one leaves them, and a device that was only rotated to a new one that has no key packages
// yet keeps its place for an hour. Started by the real trigger, a "chain-update" notice.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/client/groups/commit.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_setup.h"
#include "tests/e2e/support/growing_chains.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::client {
namespace {

using json::JsonValue;
using test::group_key;

// A server whose accounts change their devices (their chains grow), where claims for a
// device the server never saw are answered with its packages.
class ChangingAccounts : public test::GrowingChains {
 public:
  explicit ChangingAccounts(const test::RunningServer& server) : GrowingChains(server) {
    set_before([this](const test::StubRequest& r) -> std::optional<test::StubResponse> {
      if (r.method != "POST" || !r.target.ends_with("/keypackages/claim")) return std::nullopt;
      std::lock_guard lock(mutex_);
      const JsonValue body = json::parse(r.body);
      auto it = packages_.find(json::get_text(body, "id"));
      if (it == packages_.end()) return std::nullopt;
      json::Array list;
      for (const auto& kp : it->second) {
        JsonValue p = JsonValue::object();
        p.set("kp", JsonValue::bytes(kp));
        list.push_back(p);
      }
      packages_.erase(it);
      JsonValue answer = JsonValue::object();
      answer.set("packages", list);
      return test::StubResponse{200,
                                json::to_text(answer),
                                {{"Content-Type", "application/quendary+json"}},
                                std::nullopt};
    });
  }

  // The next claim for the account's devices is answered with these packages.
  void answer_claim(const std::string& id, std::vector<Bytes> packages) {
    std::lock_guard lock(mutex_);
    packages_[id] = std::move(packages);
  }

 private:
  std::map<std::string, std::vector<Bytes>> packages_;
};

class DeviceSync : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }
  void TearDown() override { platform::set_clock_offset(0); }

  Registration make(std::string_view name, const std::string& url) {
    return register_account(dir / std::string(name), url, name, std::nullopt);
  }

  // Ann's group with Bob and every device of `who`, everyone joined.
  Bytes make_group(client::Client& who) {
    const Bytes group = test::create_group(ann.client);
    const std::vector<std::string> ids{bob.id, who.id};
    groups::commit_via_hub(ann.client, group, test::membership_commit(ann.client, group, ids), ids);
    test::sync_until_quiet({&bob.client, &eve[0], &eve[1], &fay.client, &ann.client});
    return group;
  }

  // The server tells Ann that the account changed, as it does when an entry is appended.
  void tell_ann_about(const std::string& id) {
    JsonValue notice = JsonValue::object();
    notice.set("t", "chain-update");
    notice.set("id", id);
    JsonValue body = JsonValue::object();
    body.set("account", ann.id);
    body.set("notice", notice);
    ASSERT_EQ(server.admin("inject", body).first, 200);
  }

  std::vector<std::string> devices_of(client::Client& c, const Bytes& group,
                                      const std::string& id) {
    std::vector<std::string> keys;
    for (const auto& m : mls::group_members(c.mls, group))
      if (m.identity_id == id) keys.push_back(json::base64url(m.device_key));
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  static std::string key_text(const identity::DeviceKey& k) { return json::base64url(k); }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  ChangingAccounts accounts{server};
  Registration ann = make("ann", accounts.url());
  Registration bob = make("bob", accounts.url());
  Registration fay = make("fay", server.url());
  std::vector<Client> eve = test::multi_device(server, dir.path(), "eve", 2);
  bool known =
      (test::know_each_other({&ann.client, &bob.client, &fay.client, &eve[0], &eve[1]}), true);
};

TEST_F(DeviceSync, ADeviceRemovedFromAnAccountLeavesTheSharedGroups) {
  const Bytes group = make_group(eve[0]);
  ASSERT_EQ(devices_of(bob.client, group, eve[0].id),
            (std::vector<std::string>{
                std::min(key_text(eve[0].device_key), key_text(eve[1].device_key)),
                std::max(key_text(eve[0].device_key), key_text(eve[1].device_key))}));

  accounts.append(eve[0], {identity::op::remove_device(eve[1].device_key)}, eve[0].device);
  tell_ann_about(eve[0].id);
  const auto notes = test::notes_of(test::sync_once(ann.client));
  EXPECT_TRUE(notes.empty()) << notes.front();
  EXPECT_FALSE(ann.client.device_sync.contains(eve[0].id)) << "every group is done";
  test::sync_until_quiet({&bob.client, &eve[1]});

  const std::vector<std::string> left{key_text(eve[0].device_key)};
  EXPECT_EQ(devices_of(ann.client, group, eve[0].id), left);
  EXPECT_EQ(devices_of(bob.client, group, eve[0].id), left);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), 2u);
  EXPECT_TRUE(eve[1].chats.at(group_key(group)).left) << "the removed device is out";
}

// Bob's leave reaches Ann in the same pass as the news of Eve's dropped device. The device
// sync commits first and the MLS layer folds Bob's Remove into it, so its record must already
// count him out, or every other device refuses the commit.
TEST_F(DeviceSync, ACommitThatFoldsInALeaveCountsTheLeaverOut) {
  const Bytes group = make_group(eve[0]);
  groups::send_leave(bob.client, group);
  bob.client.chats.at(group_key(group)).leaving = true;
  accounts.append(eve[0], {identity::op::remove_device(eve[1].device_key)}, eve[0].device);
  tell_ann_about(eve[0].id);
  const auto notes = test::notes_of(test::sync_once(ann.client));
  EXPECT_TRUE(notes.empty()) << notes.front();
  ASSERT_EQ(mls::group_epoch(ann.client.mls, group), 2u) << "one commit for both changes";
  test::sync_until_quiet({&eve[0], &eve[1], &bob.client});

  const std::set<std::string> left{ann.id, eve[0].id};
  EXPECT_EQ(test::people(ann.client, group), left);
  EXPECT_FALSE(mls::group_extension(ann.client.mls, group).since.contains(bob.id));
  const Chat& chat = eve[0].chats.at(group_key(group));
  EXPECT_EQ(chat.frozen, "") << "the commit broke no rule";
  EXPECT_EQ(mls::group_epoch(eve[0].mls, group), 2u);
  EXPECT_EQ(test::people(eve[0], group), left);
  EXPECT_EQ(mls::epoch_authenticator(eve[0].mls, group),
            mls::epoch_authenticator(ann.client.mls, group));
}

// The approval a member's add carried stays in the record until the next commit; a device
// sync commit adds nobody, so, like every other membership commit, it carries none.
TEST_F(DeviceSync, ADeviceSyncCommitCarriesNoEarlierApproval) {
  const Bytes group = make_group(eve[0]);
  mls::GroupExtension carrying = mls::group_extension(ann.client.mls, group);
  carrying.approval = JsonValue::object();
  groups::commit_via_hub(ann.client, group,
                         mls::commit_members(ann.client.mls, group, {}, {}, carrying), {});
  test::sync_until_quiet({&bob.client, &eve[0], &eve[1]});
  ASSERT_TRUE(mls::group_extension(bob.client.mls, group).approval);

  accounts.append(eve[0], {identity::op::remove_device(eve[1].device_key)}, eve[0].device);
  tell_ann_about(eve[0].id);
  const auto notes = test::notes_of(test::sync_once(ann.client));
  EXPECT_TRUE(notes.empty()) << notes.front();
  test::sync_until_quiet({&bob.client, &eve[0], &eve[1]});
  for (Client* c : {&ann.client, &bob.client, &eve[0]}) {
    SCOPED_TRACE(c->handle);
    EXPECT_EQ(mls::group_epoch(c->mls, group), 3u);
    EXPECT_EQ(c->chats.at(group_key(group)).frozen, "");
    EXPECT_FALSE(mls::group_extension(c->mls, group).approval);
  }
}

TEST_F(DeviceSync, ADeviceAddedToAnAccountJoinsTheSharedGroups) {
  const Bytes group = make_group(eve[0]);
  auto [secret, pub] = test::new_device();
  auto ctx = mls::new_context(eve[0].id, secret, pub);
  accounts.append(eve[0], {identity::op::add_device(pub, "tablet")}, eve[0].device);
  accounts.answer_claim(eve[0].id, {mls::new_key_package(ctx, false)});
  // Bob last read Eve's devices when he joined; the hub's clock is put a minute on, so the
  // commit is plainly later than that read, however fast this machine is, and Bob reads them
  // again to check it.
  JsonValue skew = JsonValue::object();
  skew.set("skew", 60);
  ASSERT_EQ(server.admin("clock", skew).first, 200);
  tell_ann_about(eve[0].id);
  const auto notes = test::notes_of(test::sync_once(ann.client));
  EXPECT_TRUE(notes.empty()) << notes.front();
  EXPECT_FALSE(ann.client.device_sync.contains(eve[0].id));
  test::sync_once(bob.client);

  std::vector<std::string> three{key_text(eve[0].device_key), key_text(eve[1].device_key),
                                 key_text(pub)};
  std::sort(three.begin(), three.end());
  EXPECT_EQ(devices_of(ann.client, group, eve[0].id), three);
  EXPECT_EQ(devices_of(bob.client, group, eve[0].id), three);
  EXPECT_TRUE(bob.client.chats.at(group_key(group)).frozen.empty())
      << bob.client.chats.at(group_key(group)).frozen;
}

TEST_F(DeviceSync, ARotatedDeviceKeepsItsPlaceForAnHourWhileItsSuccessorHasNoPackages) {
  const Bytes group = make_group(fay.client);
  const identity::DeviceKey pub = test::new_device().second;  // it never uploads a package
  accounts.append(fay.client,
                  {identity::op::remove_device(fay.client.device_key),
                   identity::op::add_device(pub, "new phone")},
                  fay.client.device);
  tell_ann_about(fay.id);
  EXPECT_TRUE(test::notes_of(test::sync_once(ann.client)).empty());
  const std::vector<std::string> old{key_text(fay.client.device_key)};
  EXPECT_EQ(devices_of(ann.client, group, fay.id), old) << "kept while the new one can't join";
  EXPECT_EQ(mls::group_epoch(ann.client.mls, group), 1u);
  EXPECT_TRUE(ann.client.device_sync.contains(fay.id)) << "tried again later";

  // Within the hour, nothing changes.
  JsonValue skew = JsonValue::object();
  skew.set("skew", 1800);
  ASSERT_EQ(server.admin("clock", skew).first, 200);
  platform::set_clock_offset(1800);
  test::sync_once(ann.client);
  EXPECT_EQ(devices_of(ann.client, group, fay.id), old);

  // After it, the old device goes.
  skew.set("skew", 3601);
  ASSERT_EQ(server.admin("clock", skew).first, 200);
  platform::set_clock_offset(3601);
  const auto notes = test::notes_of(test::sync_once(ann.client));
  EXPECT_TRUE(notes.empty()) << notes.front();
  EXPECT_TRUE(devices_of(ann.client, group, fay.id).empty());
  test::sync_once(bob.client);
  EXPECT_TRUE(devices_of(bob.client, group, fay.id).empty());
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), 2u);
}

}  // namespace
}  // namespace corvane::client
