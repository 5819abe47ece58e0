// Publishing profile cards and fetching other accounts' cards against a real test server.
#include <functional>

#include <gtest/gtest.h>

#include "core/client/contacts/invites.h"
#include "core/client/profiles/profiles.h"
#include "core/client/signin.h"
#include "core/identity/identity.h"
#include "core/platform/clock.h"
#include "tests/support/error_of.h"
#include "tests/support/png.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using json::JsonValue;
using profiles::PictureChange;
using profiles::ProfileCard;

using test::error_of;

const Bytes& png = test::one_pixel_png;

// Members are built before SetUp runs, so both accounts are already registered when a test body
// starts. GoogleTest builds a new fixture for each test, so versions count from 1 again and no
// cached card carries over.
class Profiles : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }
  // The offset belongs to the process, not the fixture. The next test registers its accounts while
  // its fixture is built, before its own SetUp, so an offset left behind here would already apply
  // to them.
  void TearDown() override { platform::set_clock_offset(0); }

  // The name is both the account's handle on the server and its folder under dir, so two calls in
  // one test need different names.
  Registration make(std::string_view name) {
    return register_account(dir / std::string(name), server.url(), name, std::nullopt);
  }

  // Order matters: make() uses server and dir, so both must be declared above the accounts.
  // Destruction runs in reverse, so the clients go before their folder and server.
  test::RunningServer server{{"--name", "hs1.test"}};
  test::TempDir dir;
  Registration alice = make("alice");
  Registration bob = make("bob");
};

TEST_F(Profiles, PublishedCardReachesAnotherAccountChecked) {
  const ProfileCard published =
      profiles::publish(alice.client, " Alice ", "Writes things down.",
                        {"alice.example", "https://blog.alice.example/about"},
                        PictureChange{PictureChange::New{"image/png", png}}, true);
  EXPECT_EQ(published.v, 1u);
  EXPECT_FALSE(published.invite.empty());

  // display_name answers from what Bob's device already holds, so it has nothing until the fetch
  // below fills the cache.
  EXPECT_EQ(profiles::display_name(bob.client, alice.id), std::nullopt);
  const auto fetched = profiles::fetch_profile(bob.client, alice.id, true);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, published);
  EXPECT_EQ(fetched->name, "Alice");
  EXPECT_EQ(fetched->bio, "Writes things down.");
  EXPECT_EQ(fetched->links, (std::vector<std::string>{"https://alice.example",
                                                      "https://blog.alice.example/about"}));
  EXPECT_EQ(profiles::display_name(bob.client, alice.id), "Alice");

  // The card's picture is the uploaded one, and anyone signed in can download it by the card.
  ASSERT_TRUE(fetched->avatar);
  const JsonValue& avatar = *fetched->avatar;
  const identity::Digest hash = identity::sha256(png);
  EXPECT_EQ(json::get_bytes(avatar, "sha256"), Bytes(hash.begin(), hash.end()));
  EXPECT_EQ(json::get_text(avatar, "mime"), "image/png");
  // The download path is built from the card alone, as media/<server>/<id in base64url>, and
  // requested with Bob's session rather than the uploader's.
  EXPECT_EQ(bob.client.api.get_bytes("media/" + json::get_text(avatar, "server") + "/" +
                                     json::base64url(json::get_bytes(avatar, "id"))),
            png);

  // A new card raises the version; Bob's cached copy stays until he asks afresh.
  const ProfileCard renamed = profiles::publish(alice.client, "Alice A.", "", {},
                                                PictureChange{PictureChange::Keep{}}, true);
  EXPECT_EQ(renamed.v, 2u);
  // Keep carries the earlier picture over, and a public invite that still works is reused rather
  // than replaced.
  EXPECT_EQ(renamed.avatar, published.avatar);
  EXPECT_EQ(renamed.invite, published.invite);
  // The unforced fetch has to come first: the forced one replaces the cached copy, after which
  // both would say "Alice A.".
  EXPECT_EQ(profiles::fetch_profile(bob.client, alice.id, false)->name, "Alice");
  EXPECT_EQ(profiles::fetch_profile(bob.client, alice.id, true)->name, "Alice A.");
  EXPECT_EQ(profiles::cached_profile(bob.client, alice.id), renamed);

  // Bob never published: no card, and nothing cached.
  EXPECT_EQ(profiles::fetch_profile(alice.client, bob.id, true), std::nullopt);
  EXPECT_FALSE(alice.client.profiles.contains(bob.id));
}

TEST_F(Profiles, AReplacedPublicInviteIsRenewedOnTheNextCard) {
  const ProfileCard first =
      profiles::publish(alice.client, "Alice", "", {}, PictureChange{PictureChange::Keep{}}, true);
  // A public code made elsewhere replaces the one on the card, which the server then refuses.
  const std::string elsewhere = contacts::create_invite(alice.client, std::nullopt, true);
  const ProfileCard second =
      profiles::publish(alice.client, "Alice", "", {}, PictureChange{PictureChange::Keep{}}, true);
  EXPECT_EQ(second.v, 2u);
  EXPECT_NE(second.invite, first.invite);
  // create_invite returns the whole "@handle::code" text while a card holds only the code, so the
  // prefix is added first; without it the two could never be equal and the check would prove
  // nothing.
  EXPECT_NE("@" + alice.handle + "::" + second.invite, elsewhere);
  EXPECT_EQ(profiles::fetch_profile(bob.client, alice.id, true)->invite, second.invite);

  // Without a public invite the card carries none.
  EXPECT_EQ(
      profiles::publish(alice.client, "Alice", "", {}, PictureChange{PictureChange::Keep{}}, false)
          .invite,
      "");
}

TEST_F(Profiles, RefusedInputsLeaveThePublishedCardAlone) {
  profiles::publish(alice.client, "Alice", "", {}, PictureChange{PictureChange::Keep{}}, false);
  struct Case {
    const char* name;
    std::string card_name;
    std::vector<std::string> links;
    PictureChange picture;
    std::string error;
  };
  // Each case breaks one rule and keeps the rest valid, so the error can only come from that rule.
  // The sizes sit just past the limits: 65 characters against 64, and 1,000,001 bytes against
  // 1,000,000.
  const Case cases[] = {
      {"a name of 65 characters",
       std::string(65, 'a'),
       {},
       {PictureChange::Keep{}},
       "a name is at most 64 characters"},
      {"a plain http link",
       "Alice",
       {"http://alice.example"},
       {PictureChange::Keep{}},
       "http://alice.example isn't an https link"},
      {"a picture over 1 MB",
       "Alice",
       {},
       {PictureChange::New{"image/png", Bytes(1'000'001, 0)}},
       "a profile picture is at most 1 MB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] {
                profiles::publish(alice.client, c.card_name, "", c.links, c.picture, false);
              }),
              c.error)
        << c.name;
    // The forced fetch shows the server's card rather than Bob's cached one; the last check covers
    // Alice's own copy. Both staying at version 1 also lets the next case start from the same
    // state.
    const auto held = profiles::fetch_profile(bob.client, alice.id, true);
    ASSERT_TRUE(held) << c.name;
    EXPECT_EQ(held->v, 1u) << c.name;
    EXPECT_EQ(alice.client.profiles.at(alice.id).v, 1u) << c.name;
  }
}

}  // namespace
}  // namespace corvane::client
