// The test driver's line protocol: one answer line per input line whatever the line holds,
// the profile opened at start, and a clean exit at the end of input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/drive.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::test {
namespace {

using Json = DriveJson;

TEST(Drive, EveryBadLineGetsAnErrorAndTheDriverGoesOn) {
  TempDir dir;
  Drive drive(dir / "profile");
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"an empty line", ""},
      {"text that isn't JSON", "me please"},
      {"JSON cut short", R"({"cmd": "me")"},
      {"a string that isn't UTF-8", "{\"cmd\": \"m\xff\"}"},
      {"an array", R"(["me"])"},
      {"a number", "7"},
      {"an object without cmd", R"({"args": {}})"},
      {"a cmd that is a number", R"({"cmd": 5, "args": {}})"},
      {"a cmd that is null", R"({"cmd": null})"},
  };
  for (const Case& c : cases) {
    const Json reply = drive.send_line(c.line);
    ASSERT_TRUE(reply.contains("error")) << c.what << ": " << reply.dump();
    EXPECT_FALSE(reply["error"].get<std::string>().empty()) << c.what;
  }
  // The driver still answers, and a name outside the table reaches the dispatcher's own answer.
  EXPECT_EQ(drive.error("no_such_method"), "unknown command \"no_such_method\"");
  EXPECT_EQ(drive.send_line(R"({"cmd": "Me"})"), (Json{{"error", "unknown command \"Me\""}}));
  EXPECT_EQ(drive.finish(), 0);
}

TEST(Drive, AnswersEachCommandOnItsOwnLineAndExitsCleanlyAtTheEnd) {
  TempDir dir;
  Drive drive(dir / "profile");
  // A signed-out profile: `me` is null, with args absent, empty or not an object.
  EXPECT_EQ(drive.send_line(R"({"cmd": "me"})"), (Json{{"ok", nullptr}}));
  EXPECT_EQ(drive.call("me", Json::object()), (Json{{"ok", nullptr}}));
  EXPECT_EQ(drive.call("me", Json::array()), (Json{{"ok", nullptr}}));
  // A failing command's line is an error, and the next command is answered as usual.
  EXPECT_EQ(drive.call("nope", Json::object()), (Json{{"error", "unknown command \"nope\""}}));
  EXPECT_EQ(drive.ok("me"), nullptr);
  EXPECT_EQ(drive.finish(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "profile"));
}

// A profile made on the folder before the driver starts is open from its first command, and
// stays the account after a restart; a folder whose profile doesn't load leaves the driver
// signed out but running.
TEST(Drive, OpensTheFoldersProfileAtStart) {
  platform::set_clock_offset(0);
  TempDir dir;
  RunningServer server;
  const client::Registration ann =
      client::register_account(dir / "ann", server.url(), "ann", std::nullopt);
  const Json me = {{"handle", ann.handle}, {"id", ann.id}, {"server", server.url()}};

  Drive drive(dir / "ann");
  EXPECT_EQ(drive.ok("me"), me);
  drive.restart();
  EXPECT_EQ(drive.ok("me"), me);
  EXPECT_EQ(drive.finish(), 0);

  {
    std::ofstream damaged(dir / "ann" / "state.json", std::ios::trunc);
    damaged << "{ not a profile";
  }
  drive.start();
  EXPECT_EQ(drive.ok("me"), nullptr);
  EXPECT_EQ(drive.finish(), 0);
}

}  // namespace
}  // namespace corvane::test
