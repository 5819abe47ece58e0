// Encrypting a profile kept plain: every file ends under the key and the profile loads as it
// was; a list that isn't this key's, or a file changed since it was listed, lets nothing plain
// through; and a conversion killed at any step leaves a folder that opens, plain while the key
// hadn't reached the keychain, encrypted after.
#include "core/client/store/encrypt.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/client/store/layout.h"
#include "core/client/store/store.h"
#include "core/platform/files.h"
#include "crypto/random.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/profile_layout.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_stop.h"

namespace corvane::client::store {
namespace {

namespace fs = std::filesystem;
using test::error_of;

const std::string cache_name(64, 'a');
const std::string drafts_text = R"({"d:x":"half a thought"})";
const std::string cache_text = "the bytes of a downloaded file";

std::string read_raw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_raw(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

bool is_encrypted(const fs::path& file) {
  const std::string head = read_raw(file).substr(0, 16);
  return head.substr(0, 4) == "CVP1" && head.substr(4) != "(plain file)";
}

std::string contents(const fs::path& file) {
  const std::optional<Bytes> read = platform::read_profile_file(file);
  return read ? std::string(read->begin(), read->end()) : "";
}

// A profile saved with no key, with a chat, a log, drafts and a cached file beside it.
std::string save_plain_profile(const fs::path& folder) {
  platform::set_profile_key(folder, std::nullopt);
  create_private_folder(folder);
  Client client = test::offline_client(folder, "plain.hs1.test");
  direct_chat(client, client.id).messages.push_back(note_message("kept", 7));
  client.log["g"] = {"a line"};
  save_profile(client);
  write_raw(folder / "drafts.json", drafts_text);
  create_private_folder(folder / "files");
  write_raw(folder / "files" / cache_name, cache_text);
  return client.id;
}

// Every file the conversion must rewrite: the fixed ones, the file of each whole store (in
// the parts folder, or beside "state.json" in format 4) and the chats' part files.
std::vector<std::string> listed_in(const fs::path& folder) {
  std::vector<std::string> out = {"files/" + cache_name, "drafts.json", "state.json"};
  std::size_t stores = 0;
  for (WholeFile which : whole_files)
    if (fs::exists(folder / older_whole_file(which))) {
      out.push_back(older_whole_file(which));
      ++stores;
    }
  for (const auto& e : fs::directory_iterator(folder / parts_folder)) {
    const std::string name = e.path().filename().string();
    for (WholeFile which : whole_files)
      if (name.starts_with(std::string(whole_member(which)) + "-")) ++stores;
    out.push_back(std::string(parts_folder) + "/" + name);
  }
  EXPECT_EQ(stores, whole_files.size()) << "each store has one file";
  EXPECT_GT(out.size(), 3 + whole_files.size()) << "the chat and the log have a head";
  return out;
}

// The profile as it was saved, read back through whatever key is registered now.
void expect_same_profile(const fs::path& folder, const std::string& id) {
  Client loaded = load_profile(folder);
  EXPECT_EQ(loaded.id, id);
  EXPECT_EQ(loaded.handle, "plain.hs1.test");
  ASSERT_TRUE(loaded.chats.count("d:" + id));
  EXPECT_EQ(loaded.chats.at("d:" + id).messages.back().body, "kept");
  EXPECT_EQ(loaded.log.at("g"), std::vector<std::string>{"a line"});
  EXPECT_EQ(contents(folder / "drafts.json"), drafts_text);
  EXPECT_EQ(contents(folder / "files" / cache_name), cache_text);
}

// Lists a plain profile kept in `format`, then finishes under the key: every file ends under
// it and the profile loads as it was.
void every_file_ends_under_the_key(int format) {
  test::TempDir dir;
  const fs::path folder = dir / "p";
  const std::string id = save_plain_profile(folder);
  if (format == 4) test::rewrite_in_format_4(folder);
  const crypto::Secret key = crypto::random_secret(32);

  ASSERT_TRUE(begin_encrypting(folder, key));
  // Only the list is written: the folder still opens plain, as it would if the key never
  // reached the keychain.
  for (const std::string& name : listed_in(folder))
    EXPECT_FALSE(is_encrypted(folder / name)) << name;
  ASSERT_TRUE(fs::exists(folder / encrypting_file));
  expect_same_profile(folder, id);

  platform::set_profile_key(folder, key);
  finish_encrypting(folder);
  EXPECT_FALSE(fs::exists(folder / encrypting_file));
  for (const std::string& name : listed_in(folder))
    EXPECT_TRUE(is_encrypted(folder / name)) << name;
  expect_same_profile(folder, id);
  // Nothing is left to encrypt, so a second begin writes no list.
  EXPECT_FALSE(begin_encrypting(folder, key));
  EXPECT_FALSE(fs::exists(folder / encrypting_file));
  platform::set_profile_key(folder, std::nullopt);
}

// In the current layout and in that of format 4, whose whole stores lie beside "state.json".
TEST(EncryptingAPlainProfile, EveryFileEndsUnderTheKeyAndTheProfileLoadsAsItWas) {
  for (const int format : {5, 4}) {
    SCOPED_TRACE("format " + std::to_string(format));
    every_file_ends_under_the_key(format);
  }
}

TEST(EncryptingAPlainProfile, TheListLetsThroughOnlyWhatItListedUnderItsOwnKey) {
  const std::string refused = "a profile file isn't encrypted, though this profile has a key";
  struct Case {
    const char* name;
    // Given the folder, the key the list is made with and the key registered afterwards.
    std::function<void(const fs::path&, const crypto::Secret& listed_with)> change;
    std::string error;  // what the load gives, in part
  };
  const crypto::Secret other = crypto::random_secret(32);
  const std::vector<Case> cases = {
      {"a list made with another key",
       [&](const fs::path& f, const crypto::Secret&) { ASSERT_TRUE(begin_encrypting(f, other)); },
       refused},
      {"state.json changed after it was listed",
       [](const fs::path& f, const crypto::Secret& k) {
         ASSERT_TRUE(begin_encrypting(f, k));
         std::string state = read_raw(f / "state.json");
         state.replace(state.find("plain.hs1.test"), 5, "other");
         write_raw(f / "state.json", state);
       },
       "state.json: a profile file changed while it was being encrypted"},
      {"a list whose files were edited",
       [](const fs::path& f, const crypto::Secret& k) {
         ASSERT_TRUE(begin_encrypting(f, k));
         std::string list = read_raw(f / encrypting_file);
         list.replace(list.find("state.json"), 10, "stale.json");
         write_raw(f / encrypting_file, list);
       },
       refused},
      {"a list without its mac",
       [](const fs::path& f, const crypto::Secret&) {
         write_raw(f / encrypting_file, R"({"files":{}})");
       },
       refused},
      {"a list that isn't JSON",
       [](const fs::path& f, const crypto::Secret&) { write_raw(f / encrypting_file, "{"); },
       refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path folder = dir / "p";
    save_plain_profile(folder);
    const crypto::Secret key = crypto::random_secret(32);
    c.change(folder, key);
    const std::string state_before = read_raw(folder / "state.json");
    platform::set_profile_key(folder, key);
    EXPECT_NE(error_of([&] { load_profile(folder); }).find(c.error), std::string::npos)
        << error_of([&] { load_profile(folder); });
    EXPECT_EQ(read_raw(folder / "state.json"), state_before) << "nothing is written";
    platform::set_profile_key(folder, std::nullopt);
  }
}

// What the shell does: list, store the key (here: register it, as the keychain would give it
// back at the next start), finish. Killed at every step of every write in turn, the folder
// opens afterwards: plain when the stop came before the key was stored, else under the key,
// with the conversion finished by the load. Either way the profile is the one saved.
TEST(EncryptingAPlainProfile, KilledAtAnyStepLeavesAFolderThatOpens) {
  test::TempDir dir;
  const fs::path original = dir / "original";
  const std::string id = save_plain_profile(original);
  bool finished = false;
  for (int stop = 1; !finished; ++stop) {
    SCOPED_TRACE("stop at write step " + std::to_string(stop));
    ASSERT_LT(stop, 200) << "the conversion never ends";
    const fs::path folder = dir / ("round" + std::to_string(stop));
    fs::copy(original, folder, fs::copy_options::recursive);
    const crypto::Secret key = crypto::random_secret(32);

    const test::StopOutcome run = test::stop_at_write_step(stop, {}, [&] {
      begin_encrypting(folder, key);
      platform::set_profile_key(folder, key);
      finish_encrypting(folder);
    });
    const bool stopped = run.stopped;
    const std::string& where = run.where;
    const int status = run.status;
    if (!stopped) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << "status " << status;
      finished = true;
    }

    // The list is the first thing written; until its write is through, the key isn't in the
    // keychain and the next start finds none.
    const bool key_stored = !stopped || where.rfind(std::string(encrypting_file) + " ", 0) != 0;
    if (key_stored) platform::set_profile_key(folder, key);
    expect_same_profile(folder, id);
    if (key_stored) {
      EXPECT_FALSE(fs::exists(folder / encrypting_file)) << where;
      for (const std::string& name : listed_in(folder))
        EXPECT_TRUE(is_encrypted(folder / name)) << name << " after a stop at " << where;
    } else {
      for (const std::string& name : listed_in(folder))
        EXPECT_FALSE(is_encrypted(folder / name)) << name;
      // The next start makes another key and converts the folder under that one.
      const crypto::Secret next = crypto::random_secret(32);
      ASSERT_TRUE(begin_encrypting(folder, next));
      platform::set_profile_key(folder, next);
      expect_same_profile(folder, id);
      for (const std::string& name : listed_in(folder))
        EXPECT_TRUE(is_encrypted(folder / name)) << name;
    }
    platform::set_profile_key(folder, std::nullopt);
  }
}

}  // namespace
}  // namespace corvane::client::store
