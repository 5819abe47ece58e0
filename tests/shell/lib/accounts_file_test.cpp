// "accounts.json": the reading rules, including files written by someone hostile, the way
// folders are written back, and the durable save.
#include "shell/lib/accounts_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/app/core.h"
#include "tests/support/temp_dir.h"

namespace corvane::shell::lib {
namespace {

namespace fs = std::filesystem;

// Copies the file through its stream buffer, so every byte is compared as it stands. A file that
// can't be opened gives an empty string, which fails the caller's comparison instead of throwing.
std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AccountsFile, ReadingRules) {
  const fs::path base = "/home/ann/.local/share/local.corvane.app";
  const fs::path fallback = base / "profile";
  // A `text` of nullopt stands for no file at all. `active` is the index expected after bad
  // entries have been dropped, so it counts in `profiles` and not in the JSON array.
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::vector<fs::path> profiles;
    std::size_t active;
  };
  // In "non-text skipped" the array is "a", 7, "accounts/00ff" and active is 1: dropping the 7
  // leaves two folders, and 1 means "accounts/00ff". In "parent of the base folder" only "a"
  // survives, so the same 1 is out of range and becomes 0. A list that ends up with no usable
  // entry gives the fallback folder alone. The number must be a JSON integer: 1.0 counts as no
  // choice.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {fallback}, 0},
      {"not JSON", "{\"active\":", {fallback}, 0},
      {"not an object", "[\"profile\"]", {fallback}, 0},
      {"no profiles", "{\"active\":0}", {fallback}, 0},
      {"profiles not an array", "{\"profiles\":\"profile\"}", {fallback}, 0},
      {"empty profiles", "{\"profiles\":[]}", {fallback}, 0},
      {"no text member", "{\"profiles\":[1,null,{}]}", {fallback}, 0},
      {"one", "{\"active\":0,\"profiles\":[\"profile\"]}", {base / "profile"}, 0},
      {"non-text skipped",
       "{\"active\":1,\"profiles\":[\"a\",7,\"accounts/00ff\"]}",
       {base / "a", base / "accounts/00ff"},
       1},
      {"absolute kept",
       "{\"active\":1,\"profiles\":[\"profile\",\"/mnt/imported\"]}",
       {base / "profile", "/mnt/imported"},
       1},
      {"empty text is the base folder itself", "{\"profiles\":[\"\"]}", {base}, 0},
      {"active 5 of two", "{\"active\":5,\"profiles\":[\"a\",\"b\"]}", {base / "a", base / "b"}, 0},
      {"active -1", "{\"active\":-1,\"profiles\":[\"a\",\"b\"]}", {base / "a", base / "b"}, 0},
      {"active text", "{\"active\":\"1\",\"profiles\":[\"a\",\"b\"]}", {base / "a", base / "b"}, 0},
      {"active fractional",
       "{\"active\":1.0,\"profiles\":[\"a\",\"b\"]}",
       {base / "a", base / "b"},
       0},
      // Hostile entries: none of them may reach the list.
      {"parent of the base folder", "{\"active\":1,\"profiles\":[\"a\",\"..\"]}", {base / "a"}, 0},
      {"climbing out", "{\"profiles\":[\"accounts/../../x\",\"b\"]}", {base / "b"}, 0},
      {"absolute with ..", "{\"profiles\":[\"/home/ann/x/../..\"]}", {fallback}, 0},
      {"NUL inside", "{\"profiles\":[\"accounts/x\\u0000/etc\",\"b\"]}", {base / "b"}, 0},
      {"the same folder twice",
       "{\"active\":1,\"profiles\":[\"a\",\"a\",\"b\"]}",
       {base / "a", base / "b"},
       1},
  };
  for (const Case& c : cases) {
    const AccountsList got = parse_accounts(base, fallback, c.text);
    EXPECT_EQ(got.profiles, c.profiles) << c.name;
    EXPECT_EQ(got.active, c.active) << c.name;
  }
}

TEST(AccountsFile, FoldersAreWrittenRelativeInsideTheBaseAndAbsoluteOutside) {
  const fs::path base = "/data/local.corvane.app";
  EXPECT_EQ(profile_entry(base, base / "profile"), "profile");
  EXPECT_EQ(profile_entry(base, base / "accounts" / "0123456789abcdef"),
            "accounts/0123456789abcdef");
  // The base folder is written as empty text. Reading it back takes care, because `base / ""` ends
  // in a slash and doesn't compare equal to `base`.
  EXPECT_EQ(profile_entry(base, base), "");
  // The sibling's name merely begins with the same characters as the base. A plain string prefix
  // test would take it for a folder inside and write a wrong relative entry.
  EXPECT_EQ(profile_entry(base, "/data/local.corvane.app-old/p"), "/data/local.corvane.app-old/p");
  EXPECT_EQ(profile_entry(base, "/mnt/x"), "/mnt/x");
  // The byte 0xFF is not valid UTF-8 and JSON text has to be, so it becomes U+FFFD, the three
  // bytes EF BF BD. Such an entry no longer names the folder it came from.
  EXPECT_EQ(profile_entry(base, fs::path("/mnt/caf\xff")), "/mnt/caf\xEF\xBF\xBD");
  EXPECT_EQ(accounts_text(base, {base / "profile"}, 0),
            "{\"active\":0,\"profiles\":[\"profile\"]}");

  // What is written reads back as the same folders, the base folder itself included.
  const std::vector<fs::path> folders = {base, base / "accounts/00ff", "/mnt/x"};
  // The fallback is none of the three folders, so a reader that gave up would show. Index 2 is the
  // last entry, the highest value still in range.
  const AccountsList back = parse_accounts(base, base / "profile", accounts_text(base, folders, 2));
  EXPECT_EQ(back.profiles, folders);
  EXPECT_EQ(back.active, 2u);
}

TEST(AccountsFile, SaveWritesTheWholeListAndLeavesNoTemporary) {
  test::TempDir dir;
  AppState state(dir.path());
  // Each `lock()` here is a temporary that lets go at the end of its statement, so no guard is
  // held when `save_accounts` runs.
  state.accounts.lock()->push_back({dir / "profile", std::make_shared<CoreCell>(dir / "profile")});
  state.accounts.lock()->push_back({"/mnt/other", std::make_shared<CoreCell>("/mnt/other")});
  *state.active.lock() = 1;
  save_accounts(state);
  EXPECT_EQ(read_text(dir / "accounts.json"),
            "{\"active\":1,\"profiles\":[\"profile\",\"/mnt/other\"]}");
  // Neither profile folder is ever created on disk, so the one entry counted can only be
  // accounts.json.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
  const AccountsList back = read_accounts_file(dir.path(), dir / "profile");
  EXPECT_EQ(back.profiles, (std::vector<fs::path>{dir / "profile", "/mnt/other"}));
  EXPECT_EQ(back.active, 1u);
}

TEST(AccountsFile, AFailedSaveIsOneLineAndLeavesNoTemporary) {
  test::TempDir dir;
  struct Case {
    const char* name;
    fs::path base;
    std::string line;
  };
  // A folder where the file belongs can't be replaced by a file. The folder inside it shows at the
  // end that the failed save removed nothing.
  fs::create_directories(dir / "taken" / "accounts.json" / "inside");
  const std::vector<Case> cases = {
      {"no base folder", dir / "gone",
       "couldn't save the account list: No such file or directory\n"},
      {"a folder in the file's place", dir / "taken",
       "couldn't save the account list: Is a directory\n"},
  };
  for (const Case& c : cases) {
    AppState state(c.base);
    state.accounts.lock()->push_back({c.base / "p", std::make_shared<CoreCell>(c.base / "p")});
    // Capturing starts once the state is set up, so the text compared is what the save itself
    // printed. `save_accounts` reports failure on standard error, and the exact match also rules
    // out a second line.
    testing::internal::CaptureStderr();
    save_accounts(state);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.name;
  }
  // The iterator doesn't descend, so "inside" isn't counted and the one entry expected is the
  // accounts.json folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "taken")) ++entries;
  EXPECT_EQ(entries, 1u) << "the temporary sibling stayed behind";
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "accounts.json" / "inside"));
}

}  // namespace
}  // namespace corvane::shell::lib
