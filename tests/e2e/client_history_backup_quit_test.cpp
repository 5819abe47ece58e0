// A history backup whose snapshot is cut short: a first one at its second piece, by a quit once
// the server took it or by a server that refuses it, and the one a move makes at the new home,
// refused there. Whatever the device does next, a restore brings back the whole history, never
// a snapshot with its later pieces missing nor segments that follow one that isn't there.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/account.h"
#include "core/client/backup/data_sync.h"
#include "core/client/backup/history_backup.h"
#include "core/client/backup/restore.h"
#include "core/client/content/content.h"
#include "core/client/devices/chain.h"
#include "core/client/devices/new_device.h"
#include "core/client/devices/recover.h"
#include "core/client/moving/move.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/folder_copy.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using test::says;
using test::StubRequest;
using test::StubResponse;

// The put of the backup segment with that seq.
bool is_put_of(const StubRequest& r, std::uint64_t seq) {
  if (r.method != "POST" || !r.target.ends_with("/backup/put")) return false;
  try {
    return json::get_uint(json::parse(std::string_view(r.body)), "seq") == seq;
  } catch (const Error&) {
    return false;
  }
}

// Three texts of 700,000 characters: each message line of the export is too long to share a
// 1 MiB piece with another, so a snapshot goes up in three pieces.
std::vector<std::string> long_texts() {
  std::vector<std::string> texts;
  for (char c : {'a', 'b', 'c'}) texts.push_back(std::string(700'000, c));
  return texts;
}

class HistoryBackupQuit : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  test::ServerProxy proxy{server};
  std::string passphrase = account::suggest_passphrase();
};

TEST_F(HistoryBackupQuit, ASnapshotCutShortAfterItsFirstPieceIsNeverTheBackup) {
  struct Case {
    const char* name;
    bool quit;  // the device quits once the server took the second piece; else it is refused
  } cases[] = {{"a quit once the server took the second piece", true},
               {"the second piece refused", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ann_name = "ann" + std::to_string(n), bob_name = "bob" + std::to_string(n);
    ++n;
    Registration ann = register_account(dir / ann_name, proxy.url(), ann_name, std::nullopt);
    Registration bob = register_account(dir / bob_name, server.url(), bob_name, std::nullopt);
    test::become_contacts(ann.client, bob.client);
    const std::string chat = "d:" + bob.id;
    const std::vector<std::string> texts = long_texts();
    for (const std::string& text : texts) content::send_text(ann.client, chat, text);
    test::sync_until_quiet({&ann.client, &bob.client});

    test::FolderCopy quit(ann.client.folder, dir / (ann_name + "-at-quit"));
    bool stopped = false;
    if (c.quit) {
      proxy.set_after(
          [&](const StubRequest& r, const StubResponse&) -> std::optional<StubResponse> {
            if (!is_put_of(r, 1) || stopped) return std::nullopt;
            stopped = true;
            quit.take();
            return test::no_answer();  // nothing after this moment happens
          });
    } else {
      proxy.set_before([&](const StubRequest& r) -> std::optional<StubResponse> {
        if (!is_put_of(r, 1) || stopped) return std::nullopt;
        stopped = true;
        return StubResponse{500, R"({"error":"internal"})", {}, std::nullopt};
      });
    }
    EXPECT_THROW(backup::enable_backup(ann.client, passphrase), Error);
    proxy.set_after(nullptr);
    proxy.set_before(nullptr);
    ASSERT_TRUE(stopped) << "the snapshot had a second piece";
    Client device = [&] {
      if (!c.quit) return std::move(ann.client);
      quit.put_back();
      Client loaded = store::load_profile(ann.client.folder);
      resume_session(loaded);
      return loaded;
    }();

    if (c.quit) {
      EXPECT_FALSE(device.backup.on) << "turning the backup on never finished";
    }
    // The device carries on. A backup that shows as on is left to the device; one that shows
    // as off the user turns on again.
    content::send_text(bob.client, "d:" + ann.id, "after the cut");
    test::sync_until_quiet({&device, &bob.client});
    if (device.backup.on)
      backup::backup_now(device);
    else
      backup::enable_backup(device, passphrase);

    Client back =
        devices::recover(dir / (ann_name + "-new"), server.url(), ann.handle, ann.recovery_words);
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_TRUE(says(back, chat, texts[i])) << "long text " << i << " wasn't restored";
    EXPECT_TRUE(says(back, chat, "after the cut"));
  }
}

// A new device of the account, put on its chain by `first`, with nothing of it yet: neither the
// account key nor any history.
Client new_device(Client& first, const std::filesystem::path& folder) {
  crypto::Secret seed = crypto::ed25519::generate();
  devices::append_chain_entry(first, devices::own_state(first),
                              {identity::op::add_device(crypto::ed25519::public_key(seed), "New")});
  Client device = devices::new_device_client(folder, first.api.server(), first.server, first.id,
                                             first.handle, std::move(seed));
  resume_session(device);
  upload_key_packages(device, true);
  store::save_profile(device);
  return device;
}

// Ann has made a few backups on hs1 when she moves to hs2, which refuses the fresh snapshot the
// move makes there (the move goes on without it). Her device carries on: its settings read the
// account data, Bob writes, she backs up; a new device restores the whole history from hs2.
TEST(MovedHistoryBackup, ASnapshotTheNewHomeRefusedLeavesNoPointerToTheOldHomesSegments) {
  platform::set_clock_offset(0);
  test::TempDir dir;
  test::TwoServers servers;
  test::ServerProxy to_hs2{servers.hs2};
  Registration ann = register_account(dir / "ann", servers.hs1.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", servers.hs2.url(), "bob", std::nullopt);
  test::become_contacts(ann.client, bob.client);
  const std::string chat = "d:" + bob.id;
  const std::string passphrase = account::suggest_passphrase();
  backup::enable_backup(ann.client, passphrase);
  const std::vector<std::string> said = {"one", "two", "three"};
  for (const std::string& text : said) {
    content::send_text(ann.client, chat, text);
    test::sync_until_quiet({&ann.client, &bob.client});
    backup::backup_now(ann.client);
  }
  ASSERT_EQ(ann.client.account.backup->seq, 3u);

  bool refused = false;
  to_hs2.set_before([&](const StubRequest& r) -> std::optional<StubResponse> {
    if (r.method != "POST" || !r.target.ends_with("/backup/put") || refused) return std::nullopt;
    refused = true;
    return StubResponse{500, R"({"error":"internal"})", {}, std::nullopt};
  });
  moving::move_account(ann.client, to_hs2.url(), "ann", std::nullopt);
  ASSERT_TRUE(refused) << "the move made a snapshot at hs2";
  EXPECT_EQ(ann.client.server, "hs2.test");

  backup::fetch_account_data(ann.client);
  content::send_text(bob.client, "d:" + ann.id, "after the move");
  test::sync_until_quiet({&ann.client, &bob.client});
  backup::backup_now(ann.client);

  Client tablet = new_device(ann.client, dir / "tablet");
  backup::restore_backup(tablet, passphrase);
  for (const std::string& text : said) EXPECT_TRUE(says(tablet, chat, text)) << text;
  EXPECT_TRUE(says(tablet, chat, "after the move"));
}

}  // namespace
}  // namespace corvane::client
