/*
 * Checks the writes that change an account's data document, which several devices share under one
 * version number. The fixture plays both sides: its client makes the change, while the tests set
 * the stub home's version and ciphertext directly to act as another device. A write names the next
 * version, and a home that has moved on answers 409, so the client has to read again, apply its
 * change to the newer document and retry. The tests compare the home's decrypted document, the
 * client's copy and the number of POSTs. The home's fields are touched under its lock, which has
 * to be released before the client makes a call.
 */
#include "core/client/backup/account_data_write.h"

#include <gtest/gtest.h>

#include <string>

#include "core/account.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "crypto/random.h"
#include "tests/support/backup_home.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace corvane::client::backup {
namespace {

using test::BackupHome;
using test::error_of;

constexpr char alice[] = "qd:aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char bob[] = "qd:bbbbbbbbbbbbbbbbbbbbbbbb";

// A device that holds the account key, and its home holding the account's data document.
class AccountDataWrite : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so dir and home exist before the
  // client that uses them. The key comes after the client, and is therefore handed over in the
  // body.
  AccountDataWrite() : client(test::offline_client(dir.path(), "me.hs1.test", home.url())) {
    client.account_key = key;
  }

  // Another device's write: `data` becomes the home's next version (the lock must be held).
  void other_device_writes(const AccountData& data) {
    const std::string text = account_data_json(data);
    // The version is part of the authenticated data, so the text is sealed for the version it is
    // about to become. The counter goes up afterwards, and on_server() then opens it with the same
    // number.
    home.data_ct = account::encrypt(
        key.view(), account::data_aad(client.id, home.version + 1),
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ++home.version;
  }

  // The home's document, opened as any device of the account would.
  AccountData on_server() {
    auto guard = home.lock();
    const Bytes plain =
        account::decrypt(key.view(), account::data_aad(client.id, home.version), home.data_ct);
    return read_account_data(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  }

  // Counts attempts, including those the home refused.
  std::size_t writes() {
    std::size_t n = 0;
    for (const auto& call : home.calls_so_far())
      n += call.method == "POST" && call.path == "account/data";
    return n;
  }

  // The first `n` writes are answered with `status` instead of being stored.
  void refuse_writes(int n, int status) {
    auto guard = home.lock();
    // The counter lives in the closure, so setting a new intercept starts again from zero for the
    // next case.
    home.intercept =
        [n, status,
         seen = 0](const BackupHome::Call& call) mutable -> std::optional<test::StubResponse> {
      if (call.method != "POST" || call.path != "account/data" || seen >= n) return std::nullopt;
      ++seen;
      return BackupHome::refusal(status, status == 409 ? "version-conflict" : "internal");
    };
  }

  test::TempDir dir;
  BackupHome home;
  Client client;
  crypto::Secret key = crypto::random_secret(16);
};

TEST_F(AccountDataWrite, ARefusedWriteIsTriedAgainFiveTimesInAll) {
  struct Case {
    const char* what;
    int refusals, status;
    std::string error;
    std::size_t writes;
  };
  // With four conflicts, attempts one to four are refused and the fifth is stored. A fifth
  // conflict uses up the last attempt, and a 500 ends the call after the first.
  const Case cases[] = {
      {"written at once", 0, 409, "", 1},
      {"overtaken four times, written at the fifth attempt", 4, 409, "", 5},
      {"overtaken five times", 5, 409, "your other devices kept changing your settings; try again",
       5},
      {"a server failure isn't tried again", 1, 500, "500 internal", 1},
  };
  for (const Case& c : cases) {
    {
      // The cases share one fixture, so the home's version and call log are put back before the
      // next one counts its writes.
      auto guard = home.lock();
      home.version = 0;
      home.calls.clear();
    }
    client.account = AccountData{};
    client.account_version = 0;
    // Saves version 0 to disk as well. Otherwise the profile loaded below could still hold the 1
    // left by an earlier successful case.
    store::save_profile(client);
    refuse_writes(c.refusals, c.status);
    EXPECT_EQ(error_of([&] { set_nickname(client, alice, "Al"); }), c.error) << c.what;
    EXPECT_EQ(writes(), c.writes) << c.what;
    const bool written = c.error.empty();
    EXPECT_EQ(client.account_version, written ? 1u : 0u) << c.what;
    EXPECT_EQ(client.account.nicknames.contains(alice), written) << c.what;
    EXPECT_EQ(store::load_profile(client.folder).account_version, written ? 1u : 0u) << c.what;
  }
}

TEST_F(AccountDataWrite, AnOvertakenWriteKeepsTheOtherDevicesChangeAndAddsItsOwn) {
  AccountData theirs;
  theirs.folders = {Folder{"work", {"d:" + std::string(bob)}}};
  {
    auto guard = home.lock();
    other_device_writes(theirs);
  }
  client.account = theirs;
  client.account_version = 1;
  // Between this device's read and its write, the other device names Bob.
  {
    auto guard = home.lock();
    // The other device's change goes in just before the home looks at the POST, which is the
    // narrowest race there is. It happens once, so the retry finds a home that stands still. No
    // lock is taken here because the home already holds it while it runs the intercept.
    home.intercept =
        [&,
         done = false](const BackupHome::Call& call) mutable -> std::optional<test::StubResponse> {
      if (!done && call.method == "POST" && call.path == "account/data") {
        done = true;
        theirs.nicknames[bob] = "Bobby";
        other_device_writes(theirs);
      }
      return std::nullopt;  // the home itself refuses the now stale write
    };
  }
  set_nickname(client, alice, "Al");

  AccountData expected = theirs;
  expected.nicknames[alice] = "Al";
  // The home starts at 1 and the other device makes it 2, so this client's first write for version
  // 2 is refused. After reading again it writes version 3, holding Bobby, the folder and its own
  // Al.
  EXPECT_EQ(writes(), 2u);
  EXPECT_EQ(on_server(), expected);
  EXPECT_EQ(client.account, expected);
  EXPECT_EQ(client.account_version, 3u);
}

TEST_F(AccountDataWrite, NicknamesAreTrimmedAndAtMost64Characters) {
  struct Case {
    const char* what;
    std::string nickname;
    std::string error;
    std::optional<std::string> stored;  // none: no entry
  };
  const std::string ideographic_space = "\u3000";
  // The order matters, because the cases share one client: the 65-character name is refused, so
  // the name stored by the case before it is still there. The euro sign takes three bytes, which
  // shows that the limit counts characters and not bytes.
  const Case cases[] = {
      {"64 characters of three bytes", test::repeat("\u20ac", 64), "", test::repeat("\u20ac", 64)},
      {"65 characters", test::repeat("\u20ac", 65), "a nickname is at most 64 characters",
       test::repeat("\u20ac", 64)},
      {"white space around doesn't count", ideographic_space + "\t" + test::repeat("x", 64) + " \n",
       "", test::repeat("x", 64)},
      {"trimmed", "  Alice A. ", "", "Alice A."},
      {"only white space removes it", " \t" + ideographic_space, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { set_nickname(client, alice, c.nickname); }), c.error) << c.what;
    const auto it = client.account.nicknames.find(alice);
    EXPECT_EQ(it == client.account.nicknames.end() ? std::nullopt
                                                   : std::optional<std::string>(it->second),
              c.stored)
        << c.what;
    // Holds after a refusal too, as neither side may have changed.
    EXPECT_EQ(on_server(), client.account) << c.what;
  }
}

TEST_F(AccountDataWrite, SettingsAreAnObjectReplacedWhole) {
  json::JsonValue first = json::JsonValue::object();
  first.set("theme", "dark");
  first.set("compact", true);
  set_settings(client, first);
  json::JsonValue second = json::JsonValue::object();
  second.set("theme", "light");
  set_settings(client, second);
  // The second object has no "compact", so a merge of the two would fail here.
  EXPECT_EQ(client.account.settings, second);
  EXPECT_EQ(on_server().settings, second);

  const std::size_t before = home.calls_so_far().size();
  for (const json::JsonValue& v : {json::JsonValue(5), json::JsonValue(json::Array{}),
                                   json::JsonValue("x"), json::JsonValue()})
    EXPECT_EQ(error_of([&] { set_settings(client, v); }), "settings are an object");
  // The type is checked before anything is sent, so a refused value costs no request, not even a
  // read.
  EXPECT_EQ(home.calls_so_far().size(), before);
}

TEST_F(AccountDataWrite, ClaimingTheBackupDeviceKeepsTheSegmentAndTurnsTheBackupOn) {
  claim_backup_device(client);  // no pointer: no backup to take over
  EXPECT_TRUE(home.calls_so_far().empty());
  EXPECT_FALSE(client.backup.on);

  AccountData theirs;
  identity::DeviceKey other{};
  other.fill(7);
  theirs.backup = BackupPointer{other, 41};
  {
    auto guard = home.lock();
    other_device_writes(theirs);
  }
  client.account = theirs;
  client.account_version = 1;
  const std::uint64_t before = platform::now();
  claim_backup_device(client);
  // The device changes and segment 41 stays, so the new device carries on from where the old one
  // stopped.
  EXPECT_EQ(on_server().backup, (BackupPointer{client.device_key, 41}));
  EXPECT_EQ(client.account.backup, (BackupPointer{client.device_key, 41}));
  EXPECT_TRUE(client.backup.on);
  EXPECT_GE(client.backup.last, before);
}

TEST_F(AccountDataWrite, ARewriteReplacesTheWholeDocumentAndStartsAtOneOnAnEmptyHome) {
  AccountData record;
  record.folders = {Folder{"friends", {"d:" + std::string(alice)}}};
  record.nicknames[bob] = "B";
  record.settings = json::JsonValue::object();
  record.settings.set("theme", "dark");
  // As a move does: the old home's version means nothing at the new one.
  client.account = record;
  client.account_version = 0;
  rewrite_account_data(client, record);
  // The home is at version 0, so the first document is written as version 1.
  EXPECT_EQ(client.account_version, 1u);
  EXPECT_EQ(on_server(), record);
}

TEST_F(AccountDataWrite, AVersionWithNoNextOneIsRefusedWithoutAWrite) {
  {
    auto guard = home.lock();
    // One below the largest integer JSON may carry here, because other_device_writes() adds one
    // and leaves the home exactly at the limit.
    home.version = static_cast<std::uint64_t>(json::max_int) - 1;
    other_device_writes(AccountData{});
  }
  EXPECT_EQ(error_of([&] { set_nickname(client, alice, "Al"); }),
            "your account data has used up its version numbers and can't be changed any more");
  // The client learns the version from the home, so a read may take place, but it has to stop
  // before the POST.
  EXPECT_EQ(writes(), 0u);
  EXPECT_FALSE(client.account.nicknames.contains(alice));
}

}  // namespace
}  // namespace corvane::client::backup
