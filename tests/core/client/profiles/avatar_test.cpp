/*
 * Checks how avatar() turns the picture reference on a profile card into bytes: from memory, then
 * from disk, then from a media request whose answer must match the card's hash. The fixture signs
 * a card and puts it straight into the client's profiles, points the client at a local stub
 * server, and gives it a temporary folder. Tests then call avatar() and judge it by what it
 * returns or throws, by how many requests reached the stub, and by which files lie under
 * "avatars". The last test drives the memory cache alone, against its count and byte limits.
 */
#include "core/client/profiles/avatar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/client/profiles/picture_cache.h"
#include "core/identity/identity.h"
#include "core/platform/files.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::profiles {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using test::error_of;

const crypto::Secret& signer() {
  static const crypto::Secret key(Bytes(32, 0x5a));
  return key;
}

// The bytes are no real image. That is enough here because a picture is judged by its hash and
// size, and the type comes from the card. Different fills or sizes give different hashes, and so
// different cache files.
Bytes picture_bytes(std::uint8_t fill, std::size_t size = 100) { return Bytes(size, fill); }

Bytes hash_of(const Bytes& bytes) {
  const identity::Digest d = identity::sha256(bytes);
  return Bytes(d.begin(), d.end());
}

// Shared by the references built here, so two pictures differ by hash and not by id; the disk file
// is named from the hash.
const Bytes media_id(16, 0x42);

// The picture reference a card carries for `picture`, as the upload would answer it.
JsonValue reference_to(const Bytes& picture, std::string server = "hs1.test",
                       std::string mime = "image/png") {
  // The hash is taken from `picture`, so the reference is a matching one until a test replaces a
  // member or serves other bytes.
  JsonValue ref = JsonValue::object();
  ref.set("server", std::move(server));
  ref.set("id", JsonValue::bytes(media_id));
  ref.set("sha256", JsonValue::bytes(hash_of(picture)));
  ref.set("mime", std::move(mime));
  return ref;
}

// The picture's path on the stand-in server, as a client on `server` asks for it.
std::string media_target(std::string_view server = "hs1.test") {
  // The server goes in as given, without escaping, so a caller has to pass the escaped form where
  // one is expected, as the port test does with "%3A".
  return "/client/v1/media/" + std::string(server) + "/" + json::base64url(media_id);
}

// A client whose cache holds a card of `owner` with `avatar`, and a server that answers every
// download with `served` (none: 404).
class Pictures : public ::testing::Test {
 protected:
  void SetUp() override { serve(picture); }

  void serve(std::optional<Bytes> served) {
    // The handler outlives this call, so it holds its own copy of `served`. Calling serve() again
    // changes the answer for later requests.
    stub.set_handler([served](const test::StubRequest&) {
      if (!served) return test::StubResponse{404, "{\"error\":\"no-media\"}", {}, std::nullopt};
      return test::StubResponse{200, std::string(served->begin(), served->end()), {}, std::nullopt};
    });
  }

  // Replaces the owner's card in `c`, so avatar() finds it without a profile request. With no
  // `avatar` the member is left out, not set to null.
  void hold_card(Client& c, std::optional<JsonValue> avatar) {
    JsonValue body = JsonValue::object();
    body.set("id", owner);
    body.set("v", 1);
    body.set("ts", 1'700'000'000);
    if (avatar) body.set("avatar", *avatar);
    // parse_card runs here, outside the error checks of the tests. It has to let a malformed
    // avatar member through, since the tests expect that error from avatar() itself.
    c.profiles[owner] = parse_card(signed_::sign("profile", body, signer()));
  }

  // Counts whatever reached the stub, card lookups included, so a test that expects 0 also rules
  // out a profile request.
  std::size_t downloads() const { return stub.requests().size(); }

  // Uses the same folder and server as `client`, so it shares the disk cache but starts with
  // nothing in memory.
  Client fresh_client() {
    Client c = test::offline_client(dir.path(), "me.hs1.test", stub.url());
    hold_card(c, reference_to(picture));
    return c;
  }

  const Bytes picture = picture_bytes(7);
  const std::string owner = test::fresh_identity_id();
  test::HttpStub stub;
  test::TempDir dir;
  // Built from `dir` and `stub`, so it must stay declared after them; members are initialised in
  // order of declaration.
  Client client = test::offline_client(dir.path(), "me.hs1.test", stub.url());
};

TEST_F(Pictures, DownloadsOnceThenAnswersFromMemoryAndFromDisk) {
  hold_card(client, reference_to(picture));
  const auto first = avatar(client, owner);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "image/png");
  EXPECT_EQ(first->second, picture);
  // An ASSERT, because the lines below index the first request.
  ASSERT_EQ(downloads(), 1u);
  EXPECT_EQ(stub.requests()[0].method, "GET");
  EXPECT_EQ(stub.requests()[0].target, media_target());
  EXPECT_EQ(platform::read_profile_file(avatar_path(client, hash_of(picture))), picture);
  // 64 characters is two for each of the 32 bytes of a SHA-256 hash, with no extension added.
  EXPECT_EQ(avatar_path(client, hash_of(picture)).filename().string().size(), 64u);

  EXPECT_EQ(avatar(client, owner), first);
  EXPECT_EQ(downloads(), 1u);

  // A restarted client has an empty memory cache; the disk answers.
  Client again = fresh_client();
  EXPECT_EQ(avatar(again, owner), first);
  EXPECT_EQ(downloads(), 1u);
  // An answer from disk also fills the memory cache.
  EXPECT_EQ(again.avatars.size(), 1u);
}

TEST_F(Pictures, AnAlteredDiskFileIsFetchedAgainAndRewritten) {
  // The path comes from the hash of the right picture while the content written below is another
  // one, so only hashing the file's bytes can reveal the change. The folder is made by hand
  // because nothing has been kept yet.
  const fs::path file = avatar_path(client, hash_of(picture));
  fs::create_directories(file.parent_path());
  platform::write_profile_file(file, picture_bytes(8));
  hold_card(client, reference_to(picture));
  EXPECT_EQ(avatar(client, owner)->second, picture);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(platform::read_profile_file(file), picture);
}

// These cards give an empty answer, not an error: having no picture is normal, and so is a type
// that isn't shown. The type is compared with case, so "IMAGE/PNG" isn't taken for "image/png". A
// reference with no type at all is an error instead, as the next test shows.
TEST_F(Pictures, CardsWithoutAShownPictureGiveNone) {
  struct Case {
    const char* name;
    std::optional<JsonValue> avatar;
  };
  const Case cases[] = {
      {"no avatar member", std::nullopt},
      {"a vector picture", reference_to(picture, "hs1.test", "image/svg+xml")},
      {"a type written in capitals", reference_to(picture, "hs1.test", "IMAGE/PNG")},
  };
  for (const Case& c : cases) {
    hold_card(client, c.avatar);
    EXPECT_EQ(avatar(client, owner), std::nullopt) << c.name;
  }
  // No card at all: the server has none either.
  serve(std::nullopt);
  // This id has no cached card, so avatar() asks the server for one, and the 404 reads as having
  // no picture.
  EXPECT_EQ(avatar(client, test::fresh_identity_id()), std::nullopt);
  EXPECT_EQ(downloads(), 1u);  // the card lookup, never a picture
  EXPECT_EQ(stub.requests()[0].target.find("/client/v1/profile/"), 0u);
}

// The server part of a reference goes into the path of a request that carries the session
// token; a card must not be able to steer that request anywhere but one server's media.
TEST_F(Pictures, ARefusedReferenceAsksTheServerNothing) {
  // Copies a good reference without `member`, then adds `value` under that name if there is one.
  // So with("id", std::nullopt) removes the id, and with("server", JsonValue(5)) gives a server of
  // the wrong type while the rest stays valid.
  auto with = [&](std::string_view member, std::optional<JsonValue> value) {
    JsonValue ref = reference_to(picture);
    JsonValue out = JsonValue::object();
    for (const auto& [k, v] : *ref.as_object())
      if (k != member) out.set(k, v);
    if (value) out.set(std::string(member), *value);
    return out;
  };
  struct Case {
    const char* name;
    JsonValue avatar;
    std::string error;
  };
  // Apart from the first case, one member is wrong at a time, so the message names the check that
  // failed. The first case lacks all the members and is reported for "sha256", which shows that
  // the hash is read before the others.
  const Case cases[] = {
      {"not an object", JsonValue("hs1.test"), "missing byte field \"sha256\""},
      {"no hash", with("sha256", std::nullopt), "missing byte field \"sha256\""},
      {"no type", with("mime", std::nullopt), "missing text field \"mime\""},
      {"no server", with("server", std::nullopt), "missing text field \"server\""},
      {"server a number", with("server", JsonValue(5)), "missing text field \"server\""},
      {"no id", with("id", std::nullopt), "missing byte field \"id\""},
      {"a path in the server", reference_to(picture, "hs1.test/admin"),
       "\"hs1.test/admin\" isn't a server name"},
      {"a way up", reference_to(picture, ".."), "\"..\" isn't a server name"},
      {"an empty label", reference_to(picture, "hs1..test"), "\"hs1..test\" isn't a server name"},
      {"a query", reference_to(picture, "hs1.test?x=1"), "\"hs1.test?x=1\" isn't a server name"},
      {"a fragment", reference_to(picture, "hs1.test#x"), "\"hs1.test#x\" isn't a server name"},
      {"an escape", reference_to(picture, "hs1%2Ftest"), "\"hs1%2Ftest\" isn't a server name"},
      {"a space", reference_to(picture, "hs1 test"), "\"hs1 test\" isn't a server name"},
      {"empty", reference_to(picture, ""), "\"\" isn't a server name"},
      {"no port after the colon", reference_to(picture, "hs1.test:"),
       "\"hs1.test:\" isn't a server name"},
  };
  for (const Case& c : cases) {
    hold_card(client, c.avatar);
    EXPECT_EQ(error_of([&] { avatar(client, owner); }), c.error) << c.name;
  }
  // Checked after the whole loop, so a request made by any case would show. The folder is missing
  // too, as it isn't created before there is a picture to keep.
  EXPECT_EQ(downloads(), 0u);
  EXPECT_FALSE(fs::exists(client.folder / "avatars"));
}

// The colon is escaped, so "hs2.test:8443" travels as "hs2.test%3A8443" within one segment. The
// request still goes to the client's own server, which is asked for the other server's media.
TEST_F(Pictures, AServerWithAPortIsOnePathSegment) {
  hold_card(client, reference_to(picture, "hs2.test:8443"));
  EXPECT_EQ(avatar(client, owner)->second, picture);
  ASSERT_EQ(downloads(), 1u);
  EXPECT_EQ(stub.requests()[0].target, media_target("hs2.test%3A8443"));
}

TEST_F(Pictures, ADownloadThatIsNotThePictureIsRefusedAndNotKept) {
  // One byte over the limit, and its reference below carries its true hash, so size is the one
  // reason left to refuse it.
  const Bytes big = picture_bytes(3, max_picture + 1);
  JsonValue short_hash = reference_to(picture);
  // 31 bytes can't equal a 32-byte digest, even though the server sends the right picture for this
  // case.
  short_hash.set("sha256", JsonValue::bytes(Bytes(31, 1)));
  struct Case {
    const char* name;
    Bytes served;
    JsonValue avatar;
  };
  const Case cases[] = {
      {"other bytes", picture_bytes(8), reference_to(picture)},
      {"a byte over 1 MB, hash and all", big, reference_to(big)},
      {"a hash of 31 bytes", picture, short_hash},
  };
  for (const Case& c : cases) {
    serve(c.served);
    hold_card(client, c.avatar);
    EXPECT_EQ(error_of([&] { avatar(client, owner); }),
              "that profile picture doesn't match its profile")
        << c.name;
  }
  EXPECT_EQ(client.avatars.size(), 0u);
  EXPECT_FALSE(fs::exists(client.folder / "avatars"));

  // A refusal by the server comes through as it is.
  serve(std::nullopt);
  hold_card(client, reference_to(picture));
  // Unlike the 404 for a missing card, which gives no picture, a 404 for the picture itself is
  // thrown with its status intact.
  EXPECT_EQ(test::thrown_error([&] { avatar(client, owner); }).api_error()->status, 404);
}

TEST_F(Pictures, TheDiskCacheDropsItsOldestFileForANewOne) {
  const fs::path folder = client.folder / "avatars";
  fs::create_directories(folder);
  // Full already, with a distinct time for every file: file 0 is the oldest.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1000);
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < max_disk_pictures; ++i) {
    // The size grows with `i` because the fill repeats after 256 values: 0 and 256 both fill with
    // 0 but have 10 and 266 bytes. None equals `picture`, which has fill 7 and 100 bytes, since
    // fill 7 first comes with 17 bytes.
    const Bytes other = picture_bytes(static_cast<std::uint8_t>(i), 10 + i);
    files.push_back(avatar_path(client, hash_of(other)));
    platform::write_profile_file(files.back(), other);
    fs::last_write_time(files.back(), base + std::chrono::hours(i));
  }
  // File 1 was rewritten last of all, so it is no longer the second oldest.
  fs::last_write_time(files[1], base + std::chrono::hours(2000));

  hold_card(client, reference_to(picture));
  ASSERT_TRUE(avatar(client, owner));
  const auto count = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  EXPECT_EQ(count, static_cast<std::ptrdiff_t>(max_disk_pictures));
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_TRUE(fs::exists(files[1]));
  EXPECT_TRUE(fs::exists(files[2]));
  EXPECT_TRUE(fs::exists(avatar_path(client, hash_of(picture))));

  // Rewriting a file that is there already takes no room: nothing else goes.
  platform::write_profile_file(avatar_path(client, hash_of(picture)), Bytes{1});
  // `client` would answer from memory and never look at the disk. File 2 is now the oldest, so it
  // would be the one to go if the rewrite counted as a new file.
  Client again = fresh_client();
  ASSERT_TRUE(avatar(again, owner));
  EXPECT_TRUE(fs::exists(files[2]));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(max_disk_pictures));
}

TEST(PictureCache, DropsTheOldestPicturesBeyondItsLimits) {
  PictureCache cache;
  // Two bytes, high one first, keep the keys distinct beyond 255: 256 gives {1, 0} where one byte
  // would repeat the key of 0.
  auto key = [](std::size_t i) {
    return Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
  };
  // The bound is inclusive, so one picture more than the limit goes in and the first is pushed
  // out.
  for (std::size_t i = 0; i <= max_memory_pictures; ++i) cache.put(key(i), Bytes{1, 2, 3});
  EXPECT_EQ(cache.size(), max_memory_pictures);
  EXPECT_EQ(cache.find(key(0)), nullptr);
  ASSERT_NE(cache.find(key(1)), nullptr);
  EXPECT_EQ(*cache.find(key(max_memory_pictures)), (Bytes{1, 2, 3}));

  // Big pictures: the byte limit holds before the count does.
  PictureCache big;
  constexpr std::size_t mib = 1024 * 1024;
  // 17 pictures of 1 MiB go in and 16 stay, so the oldest is dropped to get back under the byte
  // limit.
  for (std::size_t i = 0; i < 17; ++i) big.put(key(i), Bytes(mib, 1));
  EXPECT_LE(big.bytes(), max_memory_picture_bytes);
  EXPECT_EQ(big.size(), 16u);
  EXPECT_EQ(big.find(key(0)), nullptr);
  EXPECT_NE(big.find(key(16)), nullptr);

  // Putting a held picture again replaces it without counting it twice.
  big.put(key(16), Bytes(10, 2));
  EXPECT_EQ(big.size(), 16u);
  // The old size is taken off before the new one counts: 16 MiB less 1 MiB plus 10 bytes.
  EXPECT_EQ(big.bytes(), 15 * mib + 10);
  EXPECT_EQ(*big.find(key(16)), Bytes(10, 2));
}

}  // namespace
}  // namespace corvane::client::profiles
