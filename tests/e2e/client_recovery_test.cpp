// Getting an account back with the recovery words after every device is lost, and confirming
// the account's recent changes with them, against real test servers.
#include <gtest/gtest.h>

#include "core/client/backup/backup.h"
#include "core/client/chains.h"
#include "core/client/content/content.h"
#include "core/client/devices/chain.h"
#include "core/client/devices/new_device.h"
#include "core/client/devices/recover.h"
#include "core/client/inbox.h"
#include "core/client/moving/resign.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/identity/recovery.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_chat.h"
#include "tests/e2e/support/group_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using test::bodies;
using test::error_of;

// A second device of a registered account, put on its chain by the first and given the
// account key, as linking would.
Client add_device(Client& first, const fs::path& folder, std::string_view name) {
  crypto::Secret seed = crypto::ed25519::generate();
  devices::append_chain_entry(first, devices::own_state(first),
                              {identity::op::add_device(crypto::ed25519::public_key(seed), name)});
  Client device = devices::new_device_client(folder, first.api.server(), first.server, first.id,
                                             first.handle, std::move(seed));
  device.account_key = first.account_key;
  resume_session(device);
  upload_key_packages(device, true);
  store::save_profile(device);
  return device;
}

identity::ChainState served_state(const test::RunningServer& server, const std::string& id) {
  api::ApiClient api(server.url(), "");
  const ServedChain chain = read_served_chain(
      json::get_array(api.request("GET", "chain/" + api::percent_encode(id)), "entries"));
  return chain.steps.back().state;
}

// Ann has two devices, Bob as a contact and a group with him; then she loses both devices.
class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    test::become_contacts(bob.client, ann.client, {&ann_phone});
    const std::string key = "d:" + bob.client.id;
    content::send_text(ann.client, key, "before");
    test::sync_until_quiet({&ann.client, &ann_phone, &bob.client});
    ASSERT_EQ(bodies(bob.client, "d:" + ann.id), std::vector<std::string>{"before"});
    group = test::make_group_chat(ann.client, {&bob.client});
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  Registration ann = register_account(dir / "ann", server.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", server.url(), "bob", std::nullopt);
  Client ann_phone = add_device(ann.client, dir / "ann-phone", "Phone");
  Bytes group;
};

TEST_F(Recovery, TheWordsBringTheAccountBackOnANewDeviceAndTakeTheOldOnesOff) {
  const crypto::Secret old_key = *ann.client.account_key;
  const std::uint64_t seq_before = served_state(server, ann.id).seq;

  Client back =
      devices::recover(dir / "ann-new", server.url() + "/", " @ann.hs1.test ", ann.recovery_words);

  // The chain: one entry more, signed by the recovery key, and only the new device on it.
  const devices::OwnChain own = devices::own_chain(back);
  ASSERT_EQ(own.steps.size(), seq_before + 2);
  EXPECT_TRUE(own.steps.back().recovery_signed);
  EXPECT_EQ(own.steps.back().state.recoveries, 1u);
  EXPECT_EQ(devices::list_devices(back),
            (std::vector<devices::DeviceListItem>{{"Recovered device", back.device_key, true}}));

  // The old devices are off the account; the new one signs in.
  for (Client* old : {&ann.client, &ann_phone})
    EXPECT_NE(error_of([old] { sign_in(*old); }), "") << old->folder;
  EXPECT_EQ(error_of([&] { sign_in(back); }), "");

  // What the account had comes back: the account key, the contacts, the profile on disk.
  ASSERT_TRUE(back.account_key);
  EXPECT_EQ(*back.account_key, old_key);
  EXPECT_TRUE(backup::is_recoverable(back));
  ASSERT_TRUE(back.peers.contains(bob.client.id));
  EXPECT_EQ(back.peers.at(bob.client.id).state, PeerState::contact);
  EXPECT_TRUE(fs::exists(dir / "ann-new" / "state.json"));

  // The words still protect the key on the new device: the chain is a generation further on.
  EXPECT_EQ(error_of([&] { backup::protect_account_key(back, ann.recovery_words); }), "");

  // Bob's device hears of the change and brings the shared groups in line with the new
  // device set; then the two can talk again in their direct chat.
  test::sync_until_quiet({&bob.client, &back});
  const std::string bob_key = "d:" + ann.id, ann_key = "d:" + bob.client.id;
  content::send_text(bob.client, bob_key, "welcome back");
  test::sync_until_quiet({&bob.client, &back});
  ASSERT_TRUE(back.chats.contains(ann_key));
  EXPECT_EQ(bodies(back, ann_key).back(), "welcome back");
  content::send_text(back, ann_key, "thanks");
  test::sync_until_quiet({&bob.client, &back});
  EXPECT_EQ(bodies(bob.client, bob_key).back(), "thanks");
  EXPECT_EQ(test::people(back, group), (std::set<std::string>{ann.id, bob.client.id}));
}

TEST_F(Recovery, WordsThatDontFitAreRefusedAndPostNothing) {
  test::TempDir other_dir;
  const Registration cat = register_account(other_dir / "cat", server.url(), "cat", std::nullopt);
  const identity::ChainState before = served_state(server, ann.id);
  struct Case {
    const char* name;
    std::string words;
    std::string error;
  };
  const Case cases[] = {
      {"another account's words", cat.recovery_words,
       "those words don't match this account's recovery code"},
      {"words that aren't a recovery code", "these words are not any recovery code at all ok",
       error_of([] {
         identity::parse_recovery_code("these words are not any recovery code at all ok");
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.error, "");
    EXPECT_EQ(
        error_of([&] { devices::recover(dir / "ann-new", server.url(), "ann.hs1.test", c.words); }),
        c.error);
    EXPECT_EQ(served_state(server, ann.id), before);
    EXPECT_FALSE(fs::exists(dir / "ann-new" / "state.json"));
  }
  EXPECT_EQ(error_of([&] { sign_in(ann.client); }), "") << "the devices are still on";
  EXPECT_EQ(error_of([&] {
              devices::recover(dir / "ann", server.url(), "ann.hs1.test", ann.recovery_words);
            }),
            "there's already an account here");
}

// A move that a device alone made lately may be a thief's: the recovery entry takes the
// place of the move and the account stays home.
TEST(RecoveryAfterAMove, ContinuesFromBeforeTheMove) {
  platform::set_clock_offset(0);
  test::TempDir dir;
  test::TwoServers servers;
  Registration ann = register_account(dir / "ann", servers.hs1.url(), "ann", std::nullopt);
  const identity::ChainState home = devices::own_state(ann.client);
  devices::append_chain_entry(ann.client, home, {identity::op::set_home("hs2.test")});
  ASSERT_EQ(served_state(servers.hs1, ann.id).home, "hs2.test");

  Client back =
      devices::recover(dir / "ann-new", servers.hs1.url(), "ann.hs1.test", ann.recovery_words);
  const devices::OwnChain own = devices::own_chain(back);
  ASSERT_EQ(own.steps.size(), 2u);
  const identity::ChainStep& recovery = own.steps.back();
  EXPECT_TRUE(recovery.recovery_signed);
  EXPECT_EQ(recovery.state.seq, home.seq + 1);
  EXPECT_EQ(own.steps[0].state.digest, home.digest);
  EXPECT_EQ(recovery.state.home, "hs1.test");
  ASSERT_TRUE(back.account_key);
  EXPECT_EQ(*back.account_key, *ann.client.account_key);
}

// Re-signing: an added device and a move wait for the recovery key to confirm them.
TEST(Resign, ListsWhatTheRecoveryKeyHasntSignedAndConfirmsIt) {
  platform::set_clock_offset(0);
  test::TempDir dir;
  test::TwoServers servers;
  Registration ann = register_account(dir / "ann", servers.hs1.url(), "ann", std::nullopt);
  Registration cat = register_account(dir / "cat", servers.hs1.url(), "cat", std::nullopt);
  EXPECT_EQ(moving::resign_summary(ann.client), std::vector<moving::UnconfirmedChange>{});

  Client laptop = add_device(ann.client, dir / "ann-laptop", "Laptop");
  const identity::ChainState added = devices::own_state(ann.client);
  EXPECT_EQ(moving::resign_summary(ann.client),
            (std::vector<moving::UnconfirmedChange>{{"Adding the device \"Laptop\"", added.ts}}));

  EXPECT_EQ(error_of([&] { moving::resign(ann.client, cat.recovery_words); }),
            "those words don't match this account's recovery code");
  EXPECT_EQ(devices::own_state(ann.client), added) << "nothing appended";

  EXPECT_EQ(error_of([&] { moving::resign(ann.client, ann.recovery_words); }), "");
  const devices::OwnChain signed_chain = devices::own_chain(ann.client);
  EXPECT_TRUE(signed_chain.steps.back().recovery_signed);
  EXPECT_EQ(signed_chain.steps.back().state.seq, added.seq + 1);
  EXPECT_EQ(moving::resign_summary(ann.client), std::vector<moving::UnconfirmedChange>{});
  EXPECT_EQ(moving::resign_summary(laptop), std::vector<moving::UnconfirmedChange>{});

  devices::append_chain_entry(ann.client, devices::own_state(ann.client),
                              {identity::op::set_home("hs2.test")});
  const identity::ChainState moved = devices::own_state(ann.client);
  EXPECT_EQ(moving::resign_summary(ann.client),
            (std::vector<moving::UnconfirmedChange>{{"Your move to hs2.test", moved.ts}}));
  // A second re-signing takes the next generation.
  EXPECT_EQ(error_of([&] { moving::resign(ann.client, ann.recovery_words); }), "");
  EXPECT_EQ(devices::own_state(ann.client).recoveries, 2u);
  EXPECT_EQ(moving::resign_summary(ann.client), std::vector<moving::UnconfirmedChange>{});
}

}  // namespace
}  // namespace corvane::client
