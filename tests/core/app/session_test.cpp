// Opening a profile folder at start-up: no profile is no account, a profile that doesn't load
// is the error and changes nothing, and one that loads replaces whatever client was there.
// A sync pass signed out is an empty list.
#include "core/app/session.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/app/dispatch.h"
#include "core/app/me.h"
#include "core/client/store/store.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

class OpenProfile : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(OpenProfile, AFolderWithoutAProfileAnswersNullAndStaysSignedOut) {
  // The first folder doesn't exist at all and the second exists with nothing in it; both count as
  // having no profile.
  for (const fs::path& folder : {dir / "missing", dir / "empty"}) {
    if (folder.filename() == "empty") fs::create_directory(folder);
    AppCore core{folder};
    const CommandResult r = open_profile(core);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value().is_null());
    EXPECT_FALSE(core.client);
    // Looking for a profile must not create one, or the next start would find a file where there
    // is no account.
    EXPECT_FALSE(fs::exists(folder / "state.json"));
  }
}

TEST_F(OpenProfile, AProfileThatDoesNotLoadIsTheErrorAndTheOldClientStays) {
  const fs::path broken = dir / "broken";
  fs::create_directory(broken);
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the profile is opened.
  std::ofstream(broken / "state.json") << "{ not json";

  AppCore core{broken};
  EXPECT_FALSE(open_profile(core).ok());
  EXPECT_FALSE(core.client);

  // This client comes from another folder, so its ID can't have been read from the broken profile.
  // The second attempt must leave it in place.
  core.client.emplace(test::offline_client(dir / "old"));
  const std::string id = core.client->id;
  const CommandResult r = open_profile(core);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  ASSERT_TRUE(core.client);
  EXPECT_EQ(core.client->id, id);
}

// The page asks why the profile didn't open instead of taking the account for signed out, and
// registering over it is still refused.
TEST_F(OpenProfile, WhyAProfileDidNotOpenIsKeptForThePageUntilOneOpens) {
  const fs::path folder = dir / "p";
  client::Client saved = test::offline_client(folder, "ann.hs1.test");
  client::store::save_profile(saved);
  // Keeps the exact bytes of a good profile so they can be put back later; binary mode prevents
  // any newline conversion on the way.
  const std::string state = [&] {
    std::ifstream in(folder / "state.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::ofstream(folder / "state.json", std::ios::trunc) << "{ not json";

  AppCore core{folder};
  const CommandResult failed = open_profile(core);
  ASSERT_FALSE(failed.ok());
  const CommandResult why = dispatch(core, "open_error", Json::object());
  ASSERT_TRUE(why.ok()) << why.error();
  EXPECT_EQ(why.value(), (Json{{"error", failed.error()}, {"folder", folder.string()}}));
  // The answer is the same null as with no account, so "me" alone can't tell a broken profile from
  // a missing one; "open_error" makes the difference.
  EXPECT_TRUE(dispatch(core, "me", Json::object()).value().is_null());
  EXPECT_FALSE(
      dispatch(core, "register", {{"server", "http://127.0.0.1:9"}, {"name", "x"}, {"invite", ""}})
          .ok());

  // With the good bytes back, the same core opens the profile, and that success must clear the
  // error it kept.
  std::ofstream(folder / "state.json", std::ios::trunc) << state;
  ASSERT_TRUE(open_profile(core).ok());
  EXPECT_TRUE(dispatch(core, "open_error", Json::object()).value().is_null());
}

TEST_F(OpenProfile, ALoadedProfileReplacesTheClientAndAnswersItsMeObject) {
  client::Client saved = test::offline_client(dir / "p", "ann.hs1.test", "http://127.0.0.1:9");
  client::store::save_profile(saved);

  AppCore core{dir / "p"};
  // Differs from the saved profile in folder and handle, so the answer below can only come from
  // the file that was loaded.
  core.client.emplace(test::offline_client(dir / "other", "bob.hs1.test"));
  const CommandResult r = open_profile(core);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(),
            (Json{{"handle", "ann.hs1.test"}, {"id", saved.id}, {"server", "http://127.0.0.1:9"}}));
  ASSERT_TRUE(core.client);
  EXPECT_EQ(core.client->id, saved.id);
  // The answer must equal what me_json gives for the client now in place, so the two can't drift
  // apart.
  EXPECT_EQ(me_json(*core.client), r.value());
}

TEST(SyncOnce, SignedOutIsAnEmptyList) {
  test::TempDir dir;
  AppCore core{dir / "p"};
  // Set to show that the flag makes no difference without an account. The dump is compared as
  // text, so null in place of an empty list would fail.
  core.stream_open = true;
  EXPECT_EQ(sync_once(core).dump(), "[]");
  EXPECT_FALSE(core.client);
}

}  // namespace
}  // namespace corvane::app
