// Restoring the history backup against real test servers: Ann on hs1 keeps a backup of her
// chat with Bob on hs2; a new device of her account brings the history back with the
// passphrase, a recovery with the twelve words brings it back without one, and a server that
// withholds, alters or reorders segments is caught or read correctly.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/account.h"
#include "core/client/backup/history_backup.h"
#include "core/client/backup/restore.h"
#include "core/client/content/content.h"
#include "core/client/devices/chain.h"
#include "core/client/devices/new_device.h"
#include "core/client/devices/recover.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using test::bodies;
using test::error_of;

std::vector<std::string> notices(const Client& c) {
  std::vector<std::string> out;
  for (const ClientEvent& e : c.events)
    if (const auto* alert = std::get_if<event::AccountAlert>(&e))
      if (alert->level == "notice") out.push_back(alert->text);
  return out;
}

std::string missing_notice(std::string_view read, std::string_view says) {
  return fill(
      "Part of your backup is missing: your server has segments up to {}, but your account "
      "says {}. It lost or withheld the newest messages.",
      {read, says});
}

// Ann has Bob as a contact and a backup whose segments are, in seq order: a snapshot (0), two
// incremental segments (1, 2), a second snapshot (3) and one more incremental segment (4).
class HistoryBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    test::become_contacts(ann.client, bob.client);
    say(ann.client, "before the backup");

    backup::enable_backup(ann.client, passphrase);
    say(ann.client, "one");
    say(bob.client, "two");
    backup::backup_now(ann.client);
    say(ann.client, "three");
    backup::backup_now(ann.client);
    // As after thirty incremental segments: the next upload is a full snapshot.
    ann.client.backup.since_snapshot = 30;
    say(bob.client, "four");
    backup::backup_now(ann.client);
    say(ann.client, "five");
    backup::backup_now(ann.client);

    std::vector<backup::SegmentInfo> listed = backup::list_segments(ann.client);
    std::vector<std::pair<std::uint64_t, bool>> seen;
    for (const auto& s : listed) seen.emplace_back(s.seq, s.snapshot);
    ASSERT_EQ(seen, (std::vector<std::pair<std::uint64_t, bool>>{
                        {0, true}, {1, false}, {2, false}, {3, true}, {4, false}}));
    history = bodies(ann.client, chat);
    ASSERT_EQ(history, (std::vector<std::string>{"before the backup", "one", "two", "three", "four",
                                                 "five"}));
  }
  void TearDown() override { platform::set_clock_offset(0); }

  // A text from one of the two, taken in by both through their inbox passes.
  void say(Client& from, std::string_view text) {
    const std::string key = &from == &ann.client ? chat : "d:" + ann.id;
    content::send_text(from, key, std::string(text));
    test::sync_until_quiet({&ann.client, &bob.client});
  }

  // A new device of Ann's, put on her chain by her first device, with nothing of hers yet:
  // neither the account key nor any history.
  Client new_device(std::string_view name) {
    crypto::Secret seed = crypto::ed25519::generate();
    devices::append_chain_entry(
        ann.client, devices::own_state(ann.client),
        {identity::op::add_device(crypto::ed25519::public_key(seed), name)});
    Client device =
        devices::new_device_client(dir / std::string(name), ann.client.api.server(),
                                   ann.client.server, ann.id, ann.client.handle, std::move(seed));
    resume_session(device);
    upload_key_packages(device, true);
    store::save_profile(device);
    return device;
  }

  void admin_backup(std::uint64_t seq, std::string_view action) {
    JsonValue body = JsonValue::object();
    body.set("account", ann.id);
    body.set("seq", seq);
    body.set("action", std::string(action));
    ASSERT_EQ(servers.hs1.admin("backup", body).first, 200) << action << " " << seq;
  }

  test::TempDir dir;
  test::TwoServers servers;
  Registration ann = register_account(dir / "ann", servers.hs1.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", servers.hs2.url(), "bob", std::nullopt);
  std::string chat = "d:" + bob.id;
  std::string passphrase = account::suggest_passphrase();
  std::vector<std::string> history;
};

TEST_F(HistoryBackup, ThePassphraseBringsTheHistoryToANewDevice) {
  Client tablet = new_device("Tablet");
  EXPECT_EQ(error_of([&] { backup::restore_backup(tablet, std::nullopt); }),
            "enter your backup passphrase");
  EXPECT_EQ(error_of([&] { backup::restore_backup(tablet, std::string("not the passphrase")); }),
            "that passphrase doesn't open your backup");
  EXPECT_FALSE(tablet.account_key);

  EXPECT_EQ(backup::restore_backup(tablet, passphrase), history.size());
  ASSERT_TRUE(tablet.account_key);
  EXPECT_EQ(*tablet.account_key, *ann.client.account_key);
  EXPECT_EQ(bodies(tablet, chat), history);
  EXPECT_TRUE(notices(tablet).empty());
  EXPECT_FALSE(tablet.backup.on) << "restoring doesn't make the tablet the backup device";
  // The import saved what it took in.
  EXPECT_EQ(bodies(store::load_profile(tablet.folder), chat), history);

  // A server listing newest first is read in seq order all the same.
  JsonValue order = JsonValue::object();
  order.set("account", ann.id);
  order.set("descending", true);
  ASSERT_EQ(servers.hs1.admin("backup-order", order).first, 200);
  ASSERT_EQ(backup::list_segments(ann.client).front().seq, 4u);
  Client laptop = new_device("Laptop");
  EXPECT_EQ(backup::restore_backup(laptop, passphrase), history.size());
  EXPECT_EQ(bodies(laptop, chat), history);
  EXPECT_TRUE(notices(laptop).empty());
}

TEST_F(HistoryBackup, RecoveryBringsTheHistoryBackWithoutThePassphrase) {
  Client back =
      devices::recover(dir / "ann-new", servers.hs1.url(), "ann.hs1.test", ann.recovery_words);
  EXPECT_EQ(notices(back), std::vector<std::string>{fill("Restored {} messages from your backup.",
                                                         {std::to_string(history.size())})});
  EXPECT_EQ(bodies(back, chat), history);

  // The recovered device makes the backups from now on, continuing after the newest segment.
  EXPECT_TRUE(back.backup.on);
  ASSERT_TRUE(back.account.backup);
  EXPECT_EQ(back.account.backup->device, back.device_key);
  EXPECT_EQ(back.account.backup->seq, 4u);
  const Client saved = store::load_profile(back.folder);
  EXPECT_TRUE(saved.backup.on);
  EXPECT_EQ(bodies(saved, chat), history);
}

TEST_F(HistoryBackup, ARecoveryWhoseClaimFailsLeavesNoProfileAndCanBeRunAgain) {
  // The restore saves the profile as it imports; the claim after it is refused.
  test::ServerProxy proxy{servers.hs1};
  proxy.set_before([](const test::StubRequest& r) -> std::optional<test::StubResponse> {
    if (r.method == "POST" && r.target.ends_with("/account/data"))
      return test::StubResponse{500, R"({"error":"internal"})", {}, std::nullopt};
    return std::nullopt;
  });
  EXPECT_NE(error_of([&] {
              devices::recover(dir / "ann-new", proxy.url(), "ann.hs1.test", ann.recovery_words);
            }),
            "");
  EXPECT_FALSE(fs::exists(dir / "ann-new" / "state.json"));

  proxy.set_before({});
  Client back = devices::recover(dir / "ann-new", proxy.url(), "ann.hs1.test", ann.recovery_words);
  EXPECT_EQ(bodies(back, chat), history);
  EXPECT_TRUE(back.backup.on);
  EXPECT_TRUE(fs::exists(dir / "ann-new" / "state.json"));
}

TEST_F(HistoryBackup, WithheldSegmentsAreReportedAndWhatCameBeforeIsRestored) {
  // The newest segment withheld: the snapshot at 3 is read, and the notice names 3 and 4.
  admin_backup(4, "drop");
  Client tablet = new_device("Tablet");
  EXPECT_EQ(backup::restore_backup(tablet, passphrase), history.size() - 1);
  EXPECT_EQ(notices(tablet), std::vector<std::string>{missing_notice("3", "4")});
  EXPECT_EQ(bodies(tablet, chat), std::vector<std::string>(history.begin(), history.end() - 1));

  // The newest snapshot withheld too: the restore falls back to the first snapshot, reads up
  // to the hole and trusts nothing after it.
  admin_backup(3, "drop");
  Client laptop = new_device("Laptop");
  EXPECT_EQ(backup::restore_backup(laptop, passphrase), 4u);
  EXPECT_EQ(notices(laptop), std::vector<std::string>{missing_notice("2", "4")});
  EXPECT_EQ(bodies(laptop, chat),
            (std::vector<std::string>{"before the backup", "one", "two", "three"}));
}

TEST_F(HistoryBackup, AnAlteredSegmentFailsTheRestoreAndOnlyNoticesInARecovery) {
  admin_backup(4, "flip");
  Client tablet = new_device("Tablet");
  const Error e = test::thrown_error([&] { backup::restore_backup(tablet, passphrase); });
  EXPECT_EQ(e.chain().front(), "backup segment 4 doesn't decrypt: the server changed or moved it");
  EXPECT_FALSE(tablet.chats.contains(chat)) << "nothing is imported";

  // A recovery still succeeds; the failure is a notice and the backup device stays Ann's.
  Client back =
      devices::recover(dir / "ann-new", servers.hs1.url(), "ann.hs1.test", ann.recovery_words);
  const std::vector<std::string> said = notices(back);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "Couldn't restore your backup: " + e.message());
  EXPECT_FALSE(back.backup.on);
  ASSERT_TRUE(back.account.backup);
  EXPECT_EQ(back.account.backup->device, ann.client.device_key);
  EXPECT_TRUE(fs::exists(dir / "ann-new" / "state.json"));
}

}  // namespace
}  // namespace corvane::client
