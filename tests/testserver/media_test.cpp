// Media of corvane-testserver: encrypted blobs and public pictures, uploaded and fetched
// through the core's ApiClient as Corvane does.

#include <gtest/gtest.h>

#include <functional>

#include "core/identity/identity.h"
#include "crypto/random.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

Bytes sha256_of(const Bytes& data) {
  const identity::Digest d = identity::sha256(data);
  return Bytes(d.begin(), d.end());
}

class MediaTest : public ::testing::Test {
 protected:
  MediaTest() : server({"--db", (dir / "media.db").string()}) {}

  TempDir dir;
  RunningServer server;
};

TEST_F(MediaTest, ABlobComesBackAsItWentUpToAnyAccount) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  for (std::size_t size : {std::size_t{1}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    const Bytes blob = crypto::random_bytes(size);
    const json::JsonValue answer =
        ann.api.post_bytes("media/upload", "application/octet-stream", blob);
    EXPECT_EQ(json::get_bytes(answer, "sha256"), sha256_of(blob));
    const Bytes id = json::get_bytes(answer, "id");
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(bob.api.get_bytes("media/hs1.test/" + json::base64url(id)), blob);
  }
}

TEST_F(MediaTest, APublicPictureNamesItsServerAndType) {
  TestAccount ann = register_account(server, "ann");
  const Bytes picture = crypto::random_bytes(1000);
  const json::JsonValue answer = ann.api.post_bytes("media/upload-public", "image/webp", picture);
  const json::JsonValue& media = *json::get(answer, "media");
  EXPECT_EQ(json::get_text(media, "server"), "hs1.test");
  EXPECT_EQ(json::get_text(media, "mime"), "image/webp");
  EXPECT_EQ(json::get_bytes(media, "sha256"), sha256_of(picture));
  EXPECT_EQ(ann.api.get_bytes("media/hs1.test/" + json::base64url(json::get_bytes(media, "id"))),
            picture);
}

TEST_F(MediaTest, RefusedUploadsAndDownloadsChangeNothing) {
  TestAccount ann = register_account(server, "ann");
  api::ApiClient anonymous(server.url(), "");
  const std::string unknown = json::base64url(crypto::random_bytes(16));
  auto upload = [&](const char* path, const char* type, std::size_t size) {
    return [&ann, path, type, size] { ann.api.post_bytes(path, type, Bytes(size, 7)); };
  };
  auto download = [&](std::string path) { return [&ann, path] { ann.api.get_bytes(path); }; };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::uint16_t status;
    const char* code;
  };
  const Case cases[] = {
      {"a blob typed as JSON", upload("media/upload", "application/quendary+json", 10), 415,
       "bad-content-type"},
      {"an empty blob", upload("media/upload", "application/octet-stream", 0), 400, "bad-request"},
      {"a picture of another type", upload("media/upload-public", "image/svg+xml", 10), 415,
       "bad-content-type"},
      {"a picture over 1 MB", upload("media/upload-public", "image/png", 1'000'001), 413,
       "too-large"},
      {"an upload without a session",
       [&] { anonymous.post_bytes("media/upload", "application/octet-stream", Bytes(3, 1)); }, 401,
       "no-session"},
      {"an ID nobody uploaded", download("media/hs1.test/" + unknown), 404, "no-media"},
      {"an ID of 15 bytes", download("media/hs1.test/" + json::base64url(Bytes(15))), 400,
       "bad-request"},
      {"a server nobody knows", download("media/hs9.test/" + unknown), 404, "unknown-server"},
      {"a download without a session", [&] { anonymous.get_bytes("media/hs1.test/" + unknown); },
       401, "no-session"},
  };
  expect_refused_unchanged(cases, dir / "media.db");
}

}  // namespace
}  // namespace corvane::test
