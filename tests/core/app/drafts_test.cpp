// Drafts through the dispatcher on a profile folder: what `set_draft` keeps, cuts and drops,
// the file it leaves, a damaged file, an encrypted profile, and a restart.
#include "core/app/drafts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/app/dispatch.h"
#include "core/platform/files.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// `times` counts pieces, not bytes: a two-byte character repeated 25'000 times makes a string of
// 50'000 bytes, and no character is ever split.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Reads the bytes straight from disk, past the profile layer that `platform::write_profile_file`
// belongs to, so a test sees exactly what was stored. Binary mode keeps line ends untouched. A
// file that can't be opened gives an empty string, not an error.
std::string raw_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// gtest builds a new fixture for each test, so every test starts with its own empty folder and its
// own core.
class Drafts : public ::testing::Test {
 protected:
  // Putting a client into the core is what makes it count as signed in; a core without this step
  // answers `set_draft` with "not signed in".
  void SetUp() override { core.client.emplace(test::offline_client(dir.path())); }

  // Turns a failed command into an exception, which gtest reports as a failure of the running
  // test. Tests that expect an error use `dispatch` directly and look at the result themselves.
  Json call(std::string_view method, const Json& args) {
    const CommandResult r = dispatch(core, method, args);
    if (!r.ok()) throw std::runtime_error(std::string(method) + ": " + r.error());
    return r.value();
  }
  Json drafts() { return call("drafts", Json::object()); }

  // Must stay above `core`: members are built in the order of declaration, and the core's
  // constructor takes this folder's path. Destruction runs the other way round, so the folder
  // outlives the core.
  test::TempDir dir;
  AppCore core{dir.path()};
};

TEST_F(Drafts, SetDraftKeepsCutsOrDropsTheText) {
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  struct Case {
    std::string name;
    Json args;
    std::optional<std::string> stored;  // none: the chat has no draft afterwards
  };
  // The rows for the limit rely on `max_draft` being below 25'000. With two-byte characters the
  // stored text is `max_draft` characters, which is twice as many bytes. The last row fixes the
  // order of the steps: the text is cut first and judged blank afterwards, so `max_draft` spaces
  // followed by "late" become only spaces and the draft goes away.
  const std::vector<Case> cases = {
      {"plain text", {{"chat", "d:a"}, {"text", "see you"}}, "see you"},
      {"leading and trailing white space stays", {{"chat", "d:a"}, {"text", "  hi \n"}}, "  hi \n"},
      {"only white space removes", {{"chat", "d:a"}, {"text", " \n\t \n"}}, std::nullopt},
      {"absent text removes", {{"chat", "d:a"}}, std::nullopt},
      {"a text that isn't a string removes", {{"chat", "d:a"}, {"text", 7}}, std::nullopt},
      {"exactly the limit is whole",
       {{"chat", "d:a"}, {"text", repeat("x", max_draft)}},
       repeat("x", max_draft)},
      {"over the limit keeps its first characters",
       {{"chat", "d:a"}, {"text", repeat("y", 25'000)}},
       repeat("y", max_draft)},
      {"the limit counts characters, not bytes",
       {{"chat", "d:a"}, {"text", repeat(e_acute, 25'000)}},
       repeat(e_acute, max_draft)},
      {"white space beyond the cut doesn't count",
       {{"chat", "d:a"}, {"text", repeat(" ", max_draft) + "late"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Every row starts from an existing draft, so a row without a stored text proves a removal and
    // not just that nothing was written.
    call("set_draft", {{"chat", "d:a"}, {"text", "earlier"}});
    EXPECT_EQ(call("set_draft", c.args), nullptr) << c.name;
    const Json all = drafts();
    if (c.stored) {
      // Stops here when the chat is missing, before the next line looks up its value.
      ASSERT_TRUE(all.contains("d:a")) << c.name;
      EXPECT_EQ(all["d:a"], *c.stored) << c.name;
    } else {
      EXPECT_FALSE(all.contains("d:a")) << c.name;
    }
  }
}

TEST_F(Drafts, TheFileIsCompactSortedJsonOfEveryChatWithADraft) {
  // A missing file isn't an error: the profile simply has no drafts, and the list is an empty
  // object.
  EXPECT_FALSE(fs::exists(dir / "drafts.json"));
  EXPECT_EQ(drafts(), Json::object());
  // Written out of order on purpose: "g:zz" goes in first but comes last in the file. "d:a" is set
  // and then cleared with an empty text, so its key must be gone, not left with an empty value.
  call("set_draft", {{"chat", "g:zz"}, {"text", "later"}});
  call("set_draft", {{"chat", "d:b"}, {"text", "say \"hi\""}});
  call("set_draft", {{"chat", "d:a"}, {"text", "one"}});
  call("set_draft", {{"chat", "d:a"}, {"text", ""}});
  EXPECT_EQ(raw_file(dir / "drafts.json"), R"({"d:b":"say \"hi\"","g:zz":"later"})");
  // Clearing a chat that has no draft still writes the file.
  fs::remove(dir / "drafts.json");
  call("set_draft", {{"chat", "d:none"}});
  EXPECT_EQ(raw_file(dir / "drafts.json"), "{}");
}

TEST_F(Drafts, ADamagedFileReadsAsNoDraftsAndIsReplacedOnTheNextDraft) {
  // The array and the quoted text are valid JSON but not objects; the other two don't parse at
  // all. All four must read the same way.
  for (const std::string damaged : {"[1, 2]", "not json", "\"text\"", ""}) {
    platform::write_profile_file(dir / "drafts.json", damaged);
    EXPECT_EQ(drafts(), Json::object()) << damaged;
    call("set_draft", {{"chat", "d:a"}, {"text", "kept"}});
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(drafts(), (Json{{"d:a", "kept"}})) << damaged;
  }
  // `drafts` hands over what it finds without looking at the values.
  platform::write_profile_file(dir / "drafts.json", R"({"d:a":5,"d:b":"x"})");
  EXPECT_EQ(drafts(), (Json{{"d:a", 5}, {"d:b", "x"}}));
}

TEST_F(Drafts, AnEncryptedProfileKeepsItsDraftsEncrypted) {
  // The key is set for a folder path, not for a core, so the existing `core` uses it without being
  // rebuilt.
  platform::set_profile_key(dir.path(), crypto::Secret(Bytes(32, 0x5A)));
  call("set_draft", {{"chat", "d:a"}, {"text", "a secret plan"}});
  const std::string raw = raw_file(dir / "drafts.json");
  EXPECT_TRUE(raw.starts_with("CVP1"));
  EXPECT_EQ(raw.find("secret plan"), std::string::npos);
  EXPECT_EQ(drafts(), (Json{{"d:a", "a secret plan"}}));
  // Under another key the file doesn't decrypt: no drafts, and no error either.
  platform::set_profile_key(dir.path(), crypto::Secret(Bytes(32, 0x33)));
  EXPECT_EQ(drafts(), Json::object());
  // Clears the key again, since it was registered through a free function and isn't a member the
  // fixture would destroy.
  platform::set_profile_key(dir.path(), std::nullopt);
}

TEST_F(Drafts, DraftsSurviveARestart) {
  call("set_draft", {{"chat", "d:a"}, {"text", "half a thought"}});
  // A second core on the same folder with a client of its own: it can't take the draft from the
  // members of `core`, so the text has to come by way of the folder.
  AppCore restarted(dir.path());
  restarted.client.emplace(test::offline_client(dir.path()));
  const CommandResult r = dispatch(restarted, "drafts", Json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (Json{{"d:a", "half a thought"}}));
}

TEST_F(Drafts, SignedOutTheresNothingToReadOrWrite) {
  call("set_draft", {{"chat", "d:a"}, {"text", "mine"}});
  // No client is put in, although the folder does hold a draft. Listing still succeeds with an
  // empty object, while setting a draft fails.
  AppCore signed_out(dir.path());
  const CommandResult listed = dispatch(signed_out, "drafts", Json::object());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value(), Json::object());
  // The signed-in check comes before the arguments.
  const CommandResult set = dispatch(signed_out, "set_draft", Json::array());
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "not signed in");
}

TEST_F(Drafts, SetDraftNeedsAChatAndReportsAFailedWrite) {
  // A "chat" of the wrong type is reported just like an absent one.
  const CommandResult missing = dispatch(core, "set_draft", {{"text", "x"}, {"chat", 3}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing argument \"chat\"");

  // A folder where the file should be: the write can't replace it, and the method says so.
  fs::create_directory(dir / "drafts.json");
  const CommandResult failed = dispatch(core, "set_draft", {{"chat", "d:a"}, {"text", "x"}});
  ASSERT_FALSE(failed.ok());
  // Only asks for some message, without fixing its wording.
  EXPECT_FALSE(failed.error().empty());
  EXPECT_TRUE(fs::is_directory(dir / "drafts.json"));
}

}  // namespace
}  // namespace corvane::app
