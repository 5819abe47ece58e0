/*
 * Pins down how the shell's settings file is read and changed, with a fresh temporary folder for
 * each case. Loading is compared as parsed JSON, saving as the exact bytes of the file, so spacing
 * and key order count there. Saving starts from missing and unusable files as well as from good
 * ones. The last test makes the write fail and looks at both the error text and what is left on
 * disk.
 */
#include "shell/tray/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/temp_dir.h"

namespace corvane::shell::tray {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Settings, LoadReadsOnlyObjects) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    app::Json expected;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, app::Json::object()},
      {"array", "[1, 2]", app::Json::object()},
      {"not JSON", "{dnd: true", app::Json::object()},
      {"empty file", "", app::Json::object()},
      {"string", "\"dnd\"", app::Json::object()},
      {"object", R"({"keep_running": "yes", "dnd": 1})", {{"keep_running", "yes"}, {"dnd", 1}}},
  };
  for (const auto& c : cases) {
    corvane::test::TempDir dir;
    if (c.file) write_text(dir / "shell.json", *c.file);
    // Loading judges the outer shape alone: the last case comes back with "yes" and 1 as they
    // were, so checking a member's type is left to whoever reads it.
    EXPECT_EQ(load_settings(dir / "shell.json"), c.expected) << c.name;
  }
}

TEST(Settings, SaveWritesCompactSortedAndKeepsOtherMembers) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    const char* key;
    bool value;
    const char* after;
  };
  const Case cases[] = {
      {"first change creates the file", std::nullopt, "dnd", true, R"({"dnd":true})"},
      {"other members stay, keys in order", R"({"dnd": false, "theme": "x"})", "keep_running",
       false, R"({"dnd":false,"keep_running":false,"theme":"x"})"},
      {"a non-object is replaced", "[1, 2]", "keep_running", false, R"({"keep_running":false})"},
      {"non-JSON is replaced", "garbage", "dnd", false, R"({"dnd":false})"},
      {"an ill-typed member is overwritten", R"({"dnd": 1, "a": [1, {"b": null}]})", "dnd", true,
       R"({"a":[1,{"b":null}],"dnd":true})"},
  };
  for (const auto& c : cases) {
    corvane::test::TempDir dir;
    if (c.before) write_text(dir / "shell.json", *c.before);
    EXPECT_EQ(save_setting(dir / "shell.json", c.key, c.value), std::nullopt) << c.name;
    EXPECT_EQ(read_text(dir / "shell.json"), c.after) << c.name;
    // The write goes through a temporary sibling that must not be left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
      ++entries;
    // One entry means shell.json alone, also in the first case, where the save had to create it.
    EXPECT_EQ(entries, 1) << c.name;
  }
}

TEST(Settings, FailedSaveReportsTheSystemErrorAndKeepsTheFile) {
  corvane::test::TempDir dir;
  // A "folder" that is a file can't take a new entry, whoever runs the test.
  write_text(dir / "base", "not a folder");
  auto err = save_setting(dir / "base" / "shell.json", "dnd", true);
  ASSERT_TRUE(err.has_value());
  // A path below a regular file fails with ENOTDIR. Taking the text from the same error category
  // keeps the comparison right whatever wording the platform uses.
  EXPECT_EQ(*err, std::error_code(ENOTDIR, std::generic_category()).message());
  EXPECT_EQ(read_text(dir / "base"), "not a folder");
}

}  // namespace
}  // namespace corvane::shell::tray
