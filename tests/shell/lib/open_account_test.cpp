// Opening a profile folder: the key from the keychain in each of its states, the folder's
// mode, the alert that tells the page a profile is kept unencrypted, and a profile that
// doesn't load.
#include "shell/lib/open_account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "core/client/store/encrypt.h"
#include "core/client/store/store.h"
#include "core/platform/files.h"
#include "shell/lib/files.h"
#include "tests/shell/support/fake_keychain.h"
#include "tests/support/offline_client.h"
#include "tests/support/profile_layout.h"
#include "tests/support/temp_dir.h"

namespace corvane::shell::lib {
namespace {

namespace fs = std::filesystem;

// The length is free so that a malformed item can be planted: 32 bytes pass as a profile key, 16
// don't. Different fill bytes keep a planted key (7) apart from one registered earlier (1).
crypto::Secret bytes_of(std::size_t n, std::uint8_t fill) {
  return crypto::Secret(std::vector<std::uint8_t>(n, fill));
}

TEST(OpenAccount, KeychainStates) {
  struct Case {
    const char* name;
    std::function<void(test::FakeKeychain&, const std::string& user)> setup;
    std::string line;                 // standard error
    bool keyed;                       // a key is registered for the folder
    bool alert;                       // the page is told the profile is unencrypted
    std::optional<std::size_t> item;  // the item's size afterwards
  };
  // The alert goes with the two states in which the profile is stored unencrypted: no keychain, or
  // one that refuses the new key. A malformed item or a read error also leaves the folder without
  // a key, but there the keychain may hold something that matters, so nothing is written over it
  // and only standard error tells. With no item, a new 32-byte key is made and stored.
  const std::vector<Case> cases = {
      {"a 32-byte item", [](auto& k, auto& u) { k.put(u, bytes_of(32, 7)); }, "", true, false, 32},
      {"a 16-byte item", [](auto& k, auto& u) { k.put(u, bytes_of(16, 7)); },
       "the keychain's profile key is malformed; leaving it alone\n", false, false, 16},
      {"no item", [](auto&, auto&) {}, "", true, false, 32},
      {"no item and the store fails", [](auto& k, auto&) { k.set_store_failure("it is locked"); },
       "couldn't store a profile key in the keychain (it is locked): the profile is stored "
       "unencrypted\n",
       false, true, std::nullopt},
      {"no keychain", [](auto& k, auto&) { k.set_unusable("no secret service"); },
       "no keychain (no secret service): the profile is stored unencrypted\n", false, true,
       std::nullopt},
      {"a read error", [](auto& k, auto&) { k.set_read_failure("denied"); },
       "couldn't read the profile key from the keychain (denied)\n", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path folder = dir / "base" / "profile";
    // Keychain items are filed under the folder's path as text, so setup and the later check must
    // use this same string.
    const std::string user = path_text(folder);
    test::FakeKeychain keychain;
    c.setup(keychain, user);
    // Whatever was registered before is replaced, also by "no key".
    platform::set_profile_key(folder, bytes_of(32, 1));

    testing::internal::CaptureStderr();
    AccountEntry entry = open_account(folder, keychain);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.name;

    // The key is registered for the folder but asked for by a file inside it, here one that
    // doesn't exist.
    const std::optional<crypto::Secret> key = platform::profile_key_for(folder / "state.json");
    EXPECT_EQ(key.has_value(), c.keyed) << c.name;
    const std::optional<crypto::Secret> item = keychain.item(user);
    EXPECT_EQ(item ? std::optional(item->size()) : std::nullopt, c.item) << c.name;
    // For "no item" this ties the newly made key to the one stored. If they differed, files
    // written now couldn't be read after the next start.
    if (c.keyed && item) {
      EXPECT_TRUE(*key == *item) << c.name;
    }

    const auto alerts = entry.alerts->take();
    if (c.alert) {
      ASSERT_EQ(alerts.size(), 1u) << c.name;
      EXPECT_EQ(alerts[0].level, "alarm");
      EXPECT_EQ(alerts[0].text, unencrypted_alert);
    } else {
      EXPECT_TRUE(alerts.empty()) << c.name;
    }
    EXPECT_EQ(entry.folder, folder);
    // The folder holds no profile yet, so the core is signed out whatever the keychain said.
    EXPECT_FALSE(entry.core->lock()->client) << c.name;
    EXPECT_EQ(entry.core->lock()->folder, folder);
    // Registered keys outlive the `AccountEntry`, so each case has to take its own away before the
    // next one or another test runs.
    platform::set_profile_key(folder, std::nullopt);
  }
}

TEST(OpenAccount, FoldersAreCreatedPrivate) {
  test::TempDir dir;
  test::FakeKeychain keychain;
  const fs::path folder = dir / "data" / "local.corvane.app" / "profile";
  open_account(folder, keychain);
  // The two parents count as much as the profile folder: none of the three existed, so
  // `open_account` made them all and each must be closed to other users.
  for (const fs::path& made : {dir / "data", dir / "data" / "local.corvane.app", folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    // The mask keeps the nine permission bits and drops the file type, which `st_mode` also
    // carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  platform::set_profile_key(folder, std::nullopt);
}

// A profile written while no keychain answered, meeting a keychain that has no key for it.
class PlainProfileMeetsAKeychain : public ::testing::Test {
 protected:
  // The key is cleared before the save because saving encrypts under whatever key is registered
  // for the folder. One left over would make the profile encrypted from the start and the tests
  // below pointless.
  void SetUp() override {
    client::store::create_private_folder(folder);
    platform::set_profile_key(folder, std::nullopt);
    client::Client client = test::offline_client(folder, "plain.hs1.test");
    client::store::save_profile(client);
  }
  void TearDown() override { platform::set_profile_key(folder, std::nullopt); }

  // Tells an encrypted file by its first four bytes, without trying to decrypt it. Folders are
  // ruled out before the read, and a file shorter than four bytes fails the read and counts as not
  // encrypted.
  std::vector<fs::path> encrypted_files() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string head(4, '\0');
      if (e.is_regular_file() && in.read(head.data(), 4) && head == "CVP1")
        found.push_back(e.path());
    }
    return found;
  }

  test::TempDir dir;
  // Initialised from `dir`, so it must stay declared after it: members are built in the order they
  // are declared.
  const fs::path folder = dir / "profile";
};

TEST_F(PlainProfileMeetsAKeychain, ItOpensAndIsEncryptedUnderTheNewKey) {
  // The key must be in the keychain before anything is written under it.
  struct Watching final : Keychain {
    test::FakeKeychain items;
    std::function<std::size_t()> encrypted_now;
    // Stays empty if `store` is never called, so the check against 0 below fails both when files
    // were encrypted too early and when no key was stored at all.
    std::optional<std::size_t> encrypted_at_store;
    Lookup lookup(const std::string& u) override { return items.lookup(u); }
    std::optional<std::string> store(const std::string& u, const crypto::Secret& k) override {
      // Counted before the key is passed on, since the order of these two steps is what the test
      // is about.
      encrypted_at_store = encrypted_now();
      return items.store(u, k);
    }
    void clear(const std::string& u) override { items.clear(u); }
  } keychain;
  keychain.encrypted_now = [&] { return encrypted_files().size(); };

  testing::internal::CaptureStderr();
  AccountEntry entry = open_account(folder, keychain);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(keychain.encrypted_at_store, std::optional<std::size_t>(0));

  {
    auto core = entry.core->lock();
    ASSERT_TRUE(core->client) << core->open_failure.value_or("");
    EXPECT_EQ(core->client->handle, "plain.hs1.test");
    EXPECT_FALSE(core->open_failure);
  }
  const std::optional<crypto::Secret> item = keychain.items.item(path_text(folder));
  ASSERT_TRUE(item);
  const std::optional<crypto::Secret> key = platform::profile_key_for(folder / "state.json");
  ASSERT_TRUE(key);
  EXPECT_TRUE(*key == *item);
  // This file must not outlast a finished conversion.
  EXPECT_FALSE(fs::exists(folder / client::store::encrypting_file));
  for (const fs::path& file :
       {folder / "state.json", test::named_whole_file(folder, client::store::WholeFile::mls),
        test::named_whole_file(folder, client::store::WholeFile::chains)}) {
    const auto found = encrypted_files();
    EXPECT_NE(std::find(found.begin(), found.end(), file), found.end()) << file;
  }
  // The chats' part files too: every file of the folder is.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) ++files;
  // Equal counts mean that no plain file is left anywhere below the folder, including any that
  // opening the account added.
  EXPECT_EQ(encrypted_files().size(), files);
  EXPECT_TRUE(entry.alerts->take().empty());

  // The next start reads the key back and opens the encrypted profile.
  AccountEntry again = open_account(folder, keychain);
  EXPECT_TRUE(again.core->lock()->client);
}

// A key that was never stored would be lost when the program ends, and anything encrypted under it
// with it. So the new key must be dropped: no file is converted, and none is registered that a
// later save would use.
TEST_F(PlainProfileMeetsAKeychain, AKeyTheKeychainWontTakeLeavesItPlainAndOpen) {
  test::FakeKeychain keychain;
  keychain.set_store_failure("it is locked");
  testing::internal::CaptureStderr();
  AccountEntry entry = open_account(folder, keychain);
  // Ends the capture and drops the text; the KeychainStates table checks the wording.
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(entry.core->lock()->client);
  EXPECT_TRUE(encrypted_files().empty());
  EXPECT_FALSE(fs::exists(folder / client::store::encrypting_file));
  EXPECT_FALSE(platform::profile_key_for(folder / "state.json"));
}

TEST(OpenAccount, AProfileThatDoesntLoadStaysSignedOut) {
  test::TempDir dir;
  test::FakeKeychain keychain;
  // With no keychain there is no key, so the load fails on the file's contents and not on a
  // missing or wrong key.
  keychain.set_unusable("none");
  const fs::path folder = dir / "p";
  fs::create_directory(folder);
  { std::ofstream(folder / "state.json") << "not a profile"; }
  testing::internal::CaptureStderr();
  AccountEntry entry = open_account(folder, keychain);
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the start of the line is fixed here. The reason after the colon comes from the loader and
  // is compared with `open_failure` below.
  EXPECT_THAT(err, testing::HasSubstr("couldn't open the profile in " + folder.string() + ": "));
  EXPECT_FALSE(entry.core->lock()->client);
  // Kept for the page, which shows it instead of a fresh start.
  const std::optional<std::string> failure = entry.core->lock()->open_failure;
  ASSERT_TRUE(failure);
  EXPECT_THAT(err, testing::HasSubstr(*failure));
}

}  // namespace
}  // namespace corvane::shell::lib
