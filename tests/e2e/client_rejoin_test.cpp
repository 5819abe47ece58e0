// A device that fell too far behind re-joins its chats as a new device: the server's signal
// must hold on two inbox passes five minutes apart, then the device replaces itself on the
// account's chain, and the account's other device and its contacts take the new device into
// the direct chat and a group whose third member isn't Ann's contact. Every step is a real
// inbox pass; the clock moves through the server's clock switch and the client's offset.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/client/chains.h"
#include "core/client/content/content.h"
#include "core/client/groups/create.h"
#include "core/client/groups/settings.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using test::says;

using json::JsonValue;

constexpr std::string_view rejoined_notice =
    "This device was offline too long to catch up. It's been re-added to your chats.";

std::size_t rejoin_notices(const std::vector<ClientEvent>& events) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
    const auto* alert = std::get_if<event::AccountAlert>(&e);
    return alert && alert->level == "notice" && alert->text == rejoined_notice;
  }));
}

// Ann has two devices and a direct chat with Bob; Bob's group "Trip" holds Ann and Cat, who
// is Bob's contact but not Ann's.
class Rejoin : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    test::become_contacts(bob[0], ann[0], {&ann[1]});
    test::become_contacts(bob[0], cat[0]);
    trip = groups::create_group(bob[0], "Trip", {ann[0].id, cat[0].id});
    test::sync_until_quiet(everyone());
    for (Client* c : everyone()) ASSERT_TRUE(c->chats.at(trip).group) << c->handle;
    ASSERT_FALSE(ann[0].peers.contains(cat[0].id));
  }
  void TearDown() override { platform::set_clock_offset(0); }

  std::vector<Client*> everyone() { return {&ann[0], &ann[1], &bob[0], &cat[0]}; }

  // Moves the homeserver's clock and this process's corrected clock on together.
  void clock_on(std::int64_t seconds) {
    skew += seconds;
    JsonValue body = JsonValue::object();
    body.set("skew", skew);
    ASSERT_EQ(server.admin("clock", body).first, 200);
    platform::set_clock_offset(skew);
  }

  // The next inbox answer of each of Ann's devices says she fell behind.
  void signal_gap() {
    JsonValue body = JsonValue::object();
    body.set("account", ann[0].id);
    ASSERT_EQ(server.admin("gap", body).first, 200);
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  std::vector<Client> ann = test::multi_device(server, dir.path(), "ann", 2);
  std::vector<Client> bob = test::multi_device(server, dir.path(), "bob", 1);
  std::vector<Client> cat = test::multi_device(server, dir.path(), "cat", 1);
  std::int64_t skew = 0;
  ChatKey trip;
};

TEST_F(Rejoin, ADeviceThatFellBehindTwiceFiveMinutesApartRejoinsAndChatsAgain) {
  Client& phone = ann[1];
  const std::string direct = "d:" + bob[0].id;
  const identity::DeviceKey old_key = phone.device_key;
  const identity::ChainState before = peer_account(bob[0], ann[0].id);
  const std::string name = before.devices.at(old_key);

  // The first sign changes nothing but is kept, across a restart too.
  signal_gap();
  auto events = test::sync_once(phone);
  EXPECT_EQ(rejoin_notices(events), 0u);
  EXPECT_EQ(phone.device_key, old_key);
  EXPECT_TRUE(phone.chats.at(trip).group);
  EXPECT_TRUE(phone.chats.at(direct).group);
  const std::uint64_t first_seen = phone.fell_behind_since;
  EXPECT_NE(first_seen, 0u);
  EXPECT_EQ(phone.rejoined_at, 0u);
  phone = store::load_profile(phone.folder);
  EXPECT_EQ(phone.fell_behind_since, first_seen);

  // A second sign three minutes later isn't enough yet.
  clock_on(180);
  signal_gap();
  events = test::sync_once(phone);
  EXPECT_EQ(phone.device_key, old_key);
  EXPECT_EQ(phone.fell_behind_since, first_seen);

  // Two more minutes on, the same sign is proof: the device reads what its old keys still
  // can, then re-joins as a new one.
  clock_on(120);
  content::send_text(bob[0], trip, "while you were away");
  signal_gap();
  events = test::sync_once(phone);
  EXPECT_TRUE(says(phone, trip, "while you were away"));
  EXPECT_EQ(rejoin_notices(events), 1u) << "the notice comes with the pass that re-joined";
  EXPECT_TRUE(test::notes_of(events).empty()) << test::notes_of(events).front();
  EXPECT_NE(phone.device_key, old_key);
  EXPECT_EQ(phone.fell_behind_since, 0u);
  EXPECT_NE(phone.rejoined_at, 0u);
  EXPECT_TRUE(phone.events.empty());
  for (const auto& [key, chat] : phone.chats) EXPECT_FALSE(chat.group) << key;
  // The pass acknowledged the old device's batch with the new device's session; that must
  // not take anything from the new inbox, which holds the news of the chain change.
  const json::Array waiting = test::inbox_items(phone);
  EXPECT_TRUE(std::any_of(waiting.begin(), waiting.end(), [&](const JsonValue& item) {
    const JsonValue* notice = json::get(item, "notice");
    return notice && json::get_text(*notice, "t") == "chain-update";
  }));

  const identity::ChainState after = peer_account(bob[0], ann[0].id);
  EXPECT_EQ(after.seq, before.seq + 1) << "one entry";
  EXPECT_FALSE(after.devices.contains(old_key));
  ASSERT_TRUE(after.devices.contains(phone.device_key));
  EXPECT_EQ(after.devices.at(phone.device_key), name) << "the same name on the chain";
  EXPECT_EQ(after.devices.size(), before.devices.size());

  // Ann's other device and Bob hear of the change and take the new device in; Cat, who
  // isn't Ann's contact, only applies the commit.
  const auto later = test::sync_until_quiet({&ann[0], &bob[0], &cat[0], &phone});
  for (const auto& e : later) EXPECT_EQ(rejoin_notices(e), 0u) << "told once";
  const std::string with_ann = "d:" + ann[0].id;
  const std::vector<std::pair<std::string, std::vector<std::pair<Client*, std::string>>>> shared = {
      {direct, {{&ann[0], direct}, {&bob[0], with_ann}}},
      {trip, {{&ann[0], trip}, {&bob[0], trip}, {&cat[0], trip}}}};
  for (const auto& [key, others] : shared) {
    SCOPED_TRACE(key);
    const Chat& chat = phone.chats.at(key);
    ASSERT_TRUE(chat.group);
    EXPECT_EQ(chat.frozen, "");
    std::vector<std::string> expected{json::base64url(ann[0].device_key),
                                      json::base64url(phone.device_key)};
    std::sort(expected.begin(), expected.end());
    for (const auto& [c, their_key] : others) {
      SCOPED_TRACE(c->handle);
      ASSERT_EQ(c->chats.at(their_key).group, chat.group);
      EXPECT_EQ(c->chats.at(their_key).frozen, "");
      std::vector<std::string> ann_devices;
      for (const auto& m : mls::group_members(c->mls, *chat.group))
        if (m.identity_id == ann[0].id) ann_devices.push_back(json::base64url(m.device_key));
      std::sort(ann_devices.begin(), ann_devices.end());
      EXPECT_EQ(ann_devices, expected) << "the old device is out, the new one in";
      EXPECT_EQ(mls::epoch_authenticator(c->mls, *chat.group),
                mls::epoch_authenticator(phone.mls, *chat.group));
    }
  }

  // Reading and sending work again, both ways, in both chats.
  content::send_text(phone, direct, "back in the chat");
  content::send_text(phone, trip, "back in the group");
  content::send_text(bob[0], with_ann, "welcome back");
  content::send_text(cat[0], trip, "hi again");
  test::sync_until_quiet(everyone());
  EXPECT_TRUE(says(bob[0], with_ann, "back in the chat"));
  EXPECT_TRUE(says(ann[0], direct, "back in the chat"));
  EXPECT_TRUE(says(phone, direct, "welcome back"));
  for (Client* c : {&ann[0], &bob[0], &cat[0]})
    EXPECT_TRUE(says(*c, trip, "back in the group")) << c->handle;
  EXPECT_TRUE(says(phone, trip, "hi again"));
}

// A sign on one pass and a clean pass after it: five minutes later a new sign starts over.
TEST_F(Rejoin, ACleanPassBetweenTwoSignsKeepsTheDevice) {
  Client& phone = ann[1];
  const identity::DeviceKey old_key = phone.device_key;
  signal_gap();
  test::sync_once(phone);
  ASSERT_NE(phone.fell_behind_since, 0u);
  test::sync_once(phone);
  EXPECT_EQ(phone.fell_behind_since, 0u);
  clock_on(301);
  signal_gap();
  const auto events = test::sync_once(phone);
  EXPECT_EQ(rejoin_notices(events), 0u);
  EXPECT_EQ(phone.device_key, old_key);
  EXPECT_TRUE(peer_account(bob[0], ann[0].id).devices.contains(old_key));
}

// The other sign: the group's hub forgot the commits this device missed, so catching up is
// refused (410). Once is nothing; the same refusal five minutes later re-joins, and the new
// device is back in the group at its current epoch.
TEST_F(Rejoin, AHubThatForgotTheMissedCommitsTwiceFiveMinutesApartRejoins) {
  Client& phone = ann[1];
  const identity::DeviceKey old_key = phone.device_key;
  const Bytes group = *bob[0].chats.at(trip).group;
  groups::set_admin(bob[0], trip, ann[0].id, true);
  // The phone's stream lost that commit, and the hub has forgotten it since.
  const json::Array lost = test::inbox_items(phone);
  ASSERT_FALSE(lost.empty());
  JsonValue ack = JsonValue::object();
  ack.set("upto", json::get_text(lost.back(), "cursor"));
  phone.api.request("POST", "inbox/ack", ack);
  JsonValue trim = JsonValue::object();
  trim.set("group", JsonValue::bytes(group));
  trim.set("below", mls::group_epoch(bob[0].mls, group));
  ASSERT_EQ(server.admin("trim", trim).first, 200);

  content::send_text(bob[0], trip, "one");
  auto events = test::sync_once(phone);
  const auto notes = test::notes_of(events);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("410"), std::string::npos) << notes[0];
  EXPECT_EQ(phone.device_key, old_key) << "one refusal changes nothing";
  EXPECT_NE(phone.fell_behind_since, 0u);
  EXPECT_EQ(phone.chats.at(trip).group, group);

  clock_on(300);
  content::send_text(bob[0], trip, "two");
  events = test::sync_once(phone);
  EXPECT_EQ(rejoin_notices(events), 1u);
  EXPECT_NE(phone.device_key, old_key);
  EXPECT_FALSE(phone.chats.at(trip).group);

  test::sync_until_quiet(everyone());
  ASSERT_EQ(phone.chats.at(trip).group, group);
  EXPECT_EQ(mls::group_epoch(phone.mls, group), mls::group_epoch(bob[0].mls, group));
  content::send_text(bob[0], trip, "three");
  content::send_text(phone, trip, "four");
  test::sync_until_quiet(everyone());
  EXPECT_TRUE(says(phone, trip, "three"));
  EXPECT_FALSE(says(phone, trip, "two")) << "sent to the old device's keys";
  for (Client* c : {&ann[0], &bob[0], &cat[0]}) EXPECT_TRUE(says(*c, trip, "four")) << c->handle;
}

}  // namespace
}  // namespace corvane::client
