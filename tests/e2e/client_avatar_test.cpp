// Profile pictures between two test servers: published by one account, shown to a contact on
// the other server, served from the caches when the servers are gone, and refused when the
// bytes or the reference are wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/client/profiles/avatar.h"
#include "core/client/profiles/profiles.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/identity/identity.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/png.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using profiles::PictureChange;
using test::error_of;

const Bytes& png = test::one_pixel_png;

using Picture = std::pair<std::string, Bytes>;

// Ann on hs1 publishes a card with a picture; Bob, on hs2 behind a proxy that counts and may
// change what he is sent, is her contact.
class Avatars : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    card = profiles::publish(ann.client, "Ann", "", {},
                             PictureChange{PictureChange::New{"image/png", png}}, false);
    test::become_contacts(ann.client, bob.client);
  }

  // The requests Bob's client made for pictures.
  std::size_t picture_requests() const {
    std::size_t n = 0;
    for (const auto& r : proxy.requests()) n += r.target.find("/media/") != std::string::npos;
    return n;
  }

  test::TempDir dir;
  test::TwoServers servers;
  test::ServerProxy proxy{servers.hs2};
  Registration ann = register_account(dir / "ann", servers.hs1.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", proxy.url(), "bob", std::nullopt);
  profiles::ProfileCard card;
};

TEST_F(Avatars, AContactSeesThePictureAndKeepsItWhenTheServersAreGone) {
  EXPECT_EQ(profiles::avatar(bob.client, ann.id), (Picture{"image/png", png}));
  EXPECT_EQ(picture_requests(), 1u);
  // Ann's own new picture needs no download.
  EXPECT_EQ(profiles::avatar(ann.client, ann.id), (Picture{"image/png", png}));
  // The card stays in Bob's profile with the next save.
  store::save_profile(bob.client);

  servers.hs1.stop();
  servers.hs2.stop();
  EXPECT_EQ(profiles::avatar(bob.client, ann.id), (Picture{"image/png", png}));
  Client restarted = store::load_profile(bob.client.folder);
  EXPECT_EQ(restarted.avatars.size(), 0u);
  EXPECT_EQ(profiles::avatar(restarted, ann.id), (Picture{"image/png", png}));
  EXPECT_EQ(picture_requests(), 1u);
}

TEST_F(Avatars, OtherBytesThanTheCardsAreRefusedAndNotKept) {
  std::atomic<bool> tamper{true};
  proxy.set_after([&](const test::StubRequest& r,
                      const test::StubResponse& answer) -> std::optional<test::StubResponse> {
    if (!tamper || r.target.find("/media/") == std::string::npos) return std::nullopt;
    test::StubResponse changed = answer;
    changed.body.back() ^= 1;
    return changed;
  });
  EXPECT_EQ(error_of([&] { profiles::avatar(bob.client, ann.id); }),
            "that profile picture doesn't match its profile");
  EXPECT_EQ(bob.client.avatars.size(), 0u);
  EXPECT_FALSE(fs::exists(bob.client.folder / "avatars"));

  tamper = false;
  EXPECT_EQ(profiles::avatar(bob.client, ann.id), (Picture{"image/png", png}));
  EXPECT_EQ(picture_requests(), 2u);
}

// A card names the picture's server in its own words; Bob's token must never carry a request
// that name could steer: a query, a fragment, an escape or a way up is refused before it.
TEST_F(Avatars, AReferenceNamingNoServerIsRefusedBeforeAnyRequest) {
  const char* servers_named[] = {"hs1.test?x=1", "hs1.test#top", "hs1%2Etest", "..", "hs1 .test"};
  std::uint64_t v = card.v;
  for (const char* named : servers_named) {
    SCOPED_TRACE(named);
    // Ann's own device signs a card whose reference only the server name spoils.
    JsonValue avatar = *card.avatar;
    avatar.set("server", named);
    JsonValue body = JsonValue::object();
    body.set("id", ann.id);
    body.set("v", ++v);
    body.set("ts", platform::now());
    body.set("name", "Ann");
    body.set("avatar", avatar);
    JsonValue post = JsonValue::object();
    post.set("profile", signed_::to_value(signed_::sign("profile", body, ann.client.device)));
    ann.client.api.request("POST", "profile", post);
    ASSERT_EQ(profiles::fetch_profile(bob.client, ann.id, true)->v, v);

    const std::size_t before = proxy.requests().size();
    EXPECT_EQ(error_of([&] { profiles::avatar(bob.client, ann.id); }),
              "\"" + std::string(named) + "\" isn't a server name");
    EXPECT_EQ(proxy.requests().size(), before);
  }
  EXPECT_EQ(picture_requests(), 0u);
}

}  // namespace
}  // namespace corvane::client
