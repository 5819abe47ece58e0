// The history backup against a real test server: Ann turns it on with a passphrase, talks
// with Bob, and her device uploads what was said, at once when she asks and by itself after a
// day; she changes the passphrase and turns the backup off again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/account.h"
#include "core/client/backup/data_sync.h"
#include "core/client/backup/history_backup.h"
#include "core/client/content/content.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client::backup {
namespace {

using test::error_of;

class HistoryBackupOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    test::become_contacts(ann.client, bob.client);
  }
  void TearDown() override { platform::set_clock_offset(0); }

  // The server's list, as the server gives it: "seq" or "seq*" for a snapshot's first piece.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    const json::JsonValue answer = ann.client.api.request("GET", "backup/list");
    for (const json::JsonValue& item : json::get_array(answer, "segments"))
      out.push_back(std::to_string(json::get_uint(item, "seq")) +
                    (json::get(item, "snapshot") ? "*" : ""));
    return out;
  }

  // A segment's plaintext, fetched and opened with the account key as a restore would.
  std::string segment(std::uint64_t seq) {
    const json::JsonValue answer =
        ann.client.api.request("GET", "backup/get?seq=" + std::to_string(seq));
    const Bytes plain =
        account::decrypt(backup_key(*ann.client.account_key).view(),
                         account::backup_aad(ann.id, seq), json::get_bytes(answer, "ct"));
    return std::string(plain.begin(), plain.end());
  }

  // The "passphrase" wrap on the server, if any.
  std::optional<account::WrappedAccountKey> passphrase_wrap() {
    const json::JsonValue answer = ann.client.api.request("GET", "account/keys");
    for (const json::JsonValue& item : json::get_array(answer, "items")) {
      const account::WrappedAccountKey wrap = account::parse_wrapped_key(item);
      if (wrap.via == "passphrase") return wrap;
    }
    return std::nullopt;
  }

  bool opens(const account::WrappedAccountKey& wrap, const std::string& passphrase) {
    try {
      return account::unwrap_key(wrap, ann.id,
                                 account::passphrase_key(*wrap.argon2, passphrase).view()) ==
             *ann.client.account_key;
    } catch (const Error&) {
      return false;
    }
  }

  // The pointer as the server's account data holds it, read by a device that just looks.
  std::optional<BackupPointer> served_pointer() {
    AccountData held = ann.client.account;
    fetch_account_data(ann.client);
    std::optional<BackupPointer> pointer = ann.client.account.backup;
    EXPECT_EQ(ann.client.account, held) << "the device's copy wasn't the server's";
    return pointer;
  }

  test::TempDir dir;
  test::RunningServer server;
  Registration ann = register_account(dir / "ann", server.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", server.url(), "bob", std::nullopt);
  std::string direct = "d:" + bob.id;
};

TEST_F(HistoryBackupOnServer, OnTalkedAboutUploadedChangedAndOff) {
  EXPECT_EQ(error_of([&] { enable_backup(ann.client, "ann.hs1.test"); }),
            "that passphrase is too easy to guess. Use the suggested one, or a longer one.");
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(passphrase_wrap());

  const std::string passphrase = account::suggest_passphrase();
  enable_backup(ann.client, passphrase);
  EXPECT_EQ(listed(), std::vector<std::string>{"0*"});
  // The snapshot is the history export: it begins with the header naming the account.
  const std::string header = segment(0).substr(0, segment(0).find('\n'));
  EXPECT_NE(header.find(R"("t":"history")"), std::string::npos) << header;
  EXPECT_NE(header.find(ann.id), std::string::npos) << header;
  ASSERT_TRUE(passphrase_wrap());
  EXPECT_TRUE(opens(*passphrase_wrap(), passphrase));
  EXPECT_EQ(served_pointer(), (BackupPointer{ann.client.device_key, 0}));

  // What is said from now on waits for the next upload; a pass uploads nothing this soon.
  content::send_text(ann.client, direct, "hello Bob");
  content::send_text(bob.client, "d:" + ann.id, "hi Ann");
  test::sync_until_quiet({&ann.client, &bob.client});
  ASSERT_EQ(ann.client.backup.pending.size(), 2u);
  EXPECT_EQ(listed(), std::vector<std::string>{"0*"});
  std::string expected;
  for (const std::string& line : ann.client.backup.pending) expected += line + "\n";
  backup_now(ann.client);
  EXPECT_EQ(listed(), (std::vector<std::string>{"0*", "1"}));
  EXPECT_EQ(segment(1), expected);
  EXPECT_NE(expected.find(R"("t":"msg")"), std::string::npos);
  EXPECT_TRUE(ann.client.backup.pending.empty());

  // A day later the pass after a sync uploads by itself.
  content::send_text(bob.client, "d:" + ann.id, "a day later");
  constexpr std::int64_t a_day = 86'400 + 60;
  ASSERT_EQ(server.admin("clock", test::object({{"skew", a_day}})).first, 200);
  platform::set_clock_offset(a_day);
  test::sync_until_quiet({&ann.client});
  EXPECT_EQ(listed(), (std::vector<std::string>{"0*", "1", "2"}));
  EXPECT_NE(segment(2).find(R"("t":"msg")"), std::string::npos);
  EXPECT_EQ(served_pointer(), (BackupPointer{ann.client.device_key, 2}));
  std::vector<std::string> from_client;
  for (const SegmentInfo& s : list_segments(ann.client))
    from_client.push_back(std::to_string(s.seq) + (s.snapshot ? "*" : ""));
  EXPECT_EQ(from_client, listed());

  const std::string changed = account::suggest_passphrase();
  EXPECT_EQ(error_of([&] { change_passphrase(ann.client, "ann.hs1.test"); }),
            "that passphrase is too easy to guess");
  change_passphrase(ann.client, changed);
  EXPECT_TRUE(opens(*passphrase_wrap(), changed));
  EXPECT_FALSE(opens(*passphrase_wrap(), passphrase));

  disable_backup(ann.client);
  EXPECT_FALSE(passphrase_wrap());
  EXPECT_EQ(served_pointer(), std::nullopt);
  EXPECT_FALSE(ann.client.backup.on);
  EXPECT_EQ(listed(), (std::vector<std::string>{"0*", "1", "2"}));  // the segments stay

  // Turned on again, with the server listing newest first: the new snapshot comes after every
  // segment still there, none of them overwritten.
  ASSERT_EQ(
      server.admin("backup-order", test::object({{"account", ann.id}, {"descending", true}})).first,
      200);
  const std::string before = segment(1);
  enable_backup(ann.client, changed);
  EXPECT_EQ(listed(), (std::vector<std::string>{"3*", "2", "1", "0*"}));
  EXPECT_EQ(segment(1), before);
  EXPECT_EQ(served_pointer(), (BackupPointer{ann.client.device_key, 3}));
}

}  // namespace
}  // namespace corvane::client::backup
