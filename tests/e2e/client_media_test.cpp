// Files between two contacts through a real homeserver: uploaded encrypted, announced in the
// direct chat, downloaded, checked and decrypted on the other side, and cached there.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/api/api.h"
#include "core/client/chats/send.h"
#include "core/client/content/content.h"
#include "core/client/history/media.h"
#include "core/client/inbox.h"
#include "core/client/media/media.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "core/signed.h"
#include "crypto/hash.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/support/bytes_pattern.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using json::JsonValue;
namespace fs = std::filesystem;

using test::error_of;

using test::pattern;

// A PNG signature followed by filler: enough for anything that only looks at the type.
Bytes picture(std::size_t size, std::uint64_t seed) {
  Bytes out = pattern(size, seed);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::memcpy(out.data(), signature, sizeof signature);
  return out;
}

// The kind of the content a client last logged in the chat.
std::string last_logged_kind(const Client& c, const std::string& key) {
  const signed_::SignedRecord record = signed_::parse_text(c.log.at(key).back());
  return json::get_text(*json::get(json::parse(record.b), "c"), "t");
}

// Requests through this client never reach a server: whatever still works, works locally.
struct Unplugged {
  explicit Unplugged(Client& c) : client(c), saved(c.api) {
    client.api = api::ApiClient("http://127.0.0.1:9", "http://127.0.0.1:9/client/v1/");
  }
  ~Unplugged() { client.api = saved; }
  Client& client;
  api::ApiClient saved;
};

class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    bob = test::multi_device(server, dir.path(), "bob", 1);
    test::become_contacts(ann.client, bob[0]);
    ann_key = "d:" + bob[0].id;
    bob_key = "d:" + ann.id;
  }

  // Bob takes what arrived; answers a copy of the newest message of the chat.
  Message bob_receives() {
    sync_inbox(bob[0], true);
    return bob[0].chats.at(bob_key).messages.back();
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  Registration ann = register_account(dir / "ann", server.url(), "ann", std::nullopt);
  std::vector<Client> bob;
  std::string ann_key, bob_key;
};

// The test server holds each 64 MiB chunk in memory a few times over while it stores it; on a
// loaded machine that pause can outlast the client's 30 s without progress.
struct PatientTransfers {
  PatientTransfers() {
    api::TransportOverrides patient;
    patient.stall_seconds = 600;
    api::set_transport_overrides(patient);
  }
  ~PatientTransfers() { api::set_transport_overrides({}); }
};

TEST_F(Media, AHundredMegabytesTravelInTwoChunks) {
  const PatientTransfers patient;
  const Bytes data = pattern(100'000'000, 1);
  const auto refs = history::upload_media(ann.client, data, "clip.mp4", "video/mp4");
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(json::get_text(refs[0], "name"), "clip.mp4.1");
  EXPECT_EQ(json::get_text(refs[1], "name"), "clip.mp4.2");
  EXPECT_EQ(json::get_uint(refs[0], "size"), media::max_chunk);
  EXPECT_EQ(json::get_uint(refs[1], "size"), 100'000'000 - media::max_chunk);

  Bytes joined;
  for (const JsonValue& ref : refs) {
    media::parse_media_ref(ref);
    const Bytes chunk = history::download_media(bob[0], ref);
    joined.insert(joined.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(joined.size(), data.size());
  EXPECT_TRUE(crypto::sha256(joined) == crypto::sha256(data));
}

TEST_F(Media, AFileArrivesAndIsServedFromTheCacheTheSecondTime) {
  const Bytes data = pattern(3'000'000, 2);
  media::send_files(ann.client, ann_key, {{"../notes/.plan.txt", "text/plain", data}}, "  ");
  EXPECT_EQ(last_logged_kind(ann.client, ann_key), "file") << "a blank caption is no caption";
  const Message& sent = ann.client.chats.at(ann_key).messages.back();
  EXPECT_TRUE(sent.out);
  EXPECT_EQ(sent.body, "");

  const Message got = bob_receives();
  EXPECT_EQ(got.id, sent.id);
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(json::to_text(got.files[0]), json::to_text(sent.files[0]));
  const media::FileData file = media::file_data(bob[0], bob_key, got.id, 0);
  EXPECT_EQ(file, (media::FileData{"plan.txt", "text/plain", data}));
  EXPECT_TRUE(fs::exists(media::cache_path(bob[0], json::get_bytes(got.files[0], "sha256"))));

  // With no way to reach a server, the second fetch can only come from the cache.
  Unplugged unplugged(bob[0]);
  EXPECT_EQ(media::file_data(bob[0], bob_key, got.id, 0), file);
}

TEST_F(Media, PicturesAndPreviewPictures) {
  const Bytes png = picture(200'000, 3);
  const Bytes jpeg = picture(150'000, 4);
  media::send_files(ann.client, ann_key,
                    {{"beach.png", "image/png", png}, {"dunes.jpg", "image/jpeg", jpeg}}, "");
  EXPECT_EQ(last_logged_kind(ann.client, ann_key), "text");
  const Message pictures = bob_receives();
  EXPECT_EQ(pictures.body, "");
  EXPECT_EQ(media::files_summary(pictures.files, pictures.files.size()),
            "\xF0\x9F\x93\x8E 2 files");
  EXPECT_EQ(json::to_text(JsonValue(media::file_items(pictures.files))),
            R"([{"index":0,"mime":"image/png","name":"beach.png","size":200000},)"
            R"({"index":1,"mime":"image/jpeg","name":"dunes.jpg","size":150000}])");
  EXPECT_EQ(media::file_data(bob[0], bob_key, pictures.id, 1),
            (media::FileData{"dunes.jpg", "image/jpeg", jpeg}));

  // One picture with a caption is a text that carries it.
  media::send_files(ann.client, ann_key, {{"beach.png", "image/png", png}}, " x ");
  EXPECT_EQ(last_logged_kind(ann.client, ann_key), "text");
  const Message captioned = bob_receives();
  EXPECT_EQ(captioned.body, "x");
  EXPECT_EQ(captioned.files.size(), 1u);

  // A link preview's picture is uploaded as media and fetched on request.
  auto preview = [&](std::string mime) {
    JsonValue p = JsonValue::object();
    p.set("url", "https://example.com/p");
    p.set("title", "A page");
    p.set("image", history::upload_media(ann.client, png, "preview", mime).front());
    return p;
  };
  content::TextContent text;
  text.id = content::new_content_id();
  text.ts = platform::now();
  text.body = "see https://example.com/p";
  text.previews = {preview("image/png"), preview("image/svg+xml")};
  chats::send_app_message(ann.client, *ann.client.chats.at(ann_key).group,
                          content::text_content(text), false);
  const Message linked = bob_receives();
  EXPECT_EQ(linked.body, text.body);
  EXPECT_EQ(media::preview_image(bob[0], bob_key, linked.id, 0),
            (media::FileData{"preview", "image/png", png}));
  EXPECT_EQ(error_of([&] { media::preview_image(bob[0], bob_key, linked.id, 1); }),
            "not a picture");
  EXPECT_EQ(error_of([&] { media::preview_image(bob[0], bob_key, linked.id, 2); }),
            "no such picture");
  EXPECT_EQ(error_of([&] { media::preview_image(bob[0], bob_key, pictures.id, 0); }),
            "no such picture");
}

TEST_F(Media, AnEmptyFileIsRefusedWithoutAnUpload) {
  const std::vector<Message> before = ann.client.chats.at(ann_key).messages;
  // Unplugged, any upload would fail with the transport's error instead.
  Unplugged unplugged(ann.client);
  EXPECT_EQ(error_of([&] {
              media::send_files(ann.client, ann_key,
                                {{"a.txt", "text/plain", Bytes(5, 'a')}, {"empty.txt", "", {}}},
                                "two files");
            }),
            "empty.txt is empty");
  EXPECT_EQ(ann.client.chats.at(ann_key).messages, before);
}

TEST_F(Media, AReferenceWithABadServerIsRefusedBeforeAnyRequest) {
  media::send_files(ann.client, ann_key, {{"a.txt", "text/plain", Bytes(5, 'a')}}, "");
  JsonValue ref = bob_receives().files.at(0);
  ref.set("server", "hs1.test/../../admin");
  {
    Unplugged unplugged(bob[0]);
    EXPECT_EQ(error_of([&] { history::download_media(bob[0], ref); }),
              "a media-ref with a bad server");
  }

  // A message that carries such a reference isn't taken.
  const std::size_t count = bob[0].chats.at(bob_key).messages.size();
  content::TextContent text;
  text.id = content::new_content_id();
  text.ts = platform::now();
  text.body = "look";
  text.files = {ref};
  chats::send_app_message(ann.client, *ann.client.chats.at(ann_key).group,
                          content::text_content(text), false);
  sync_inbox(bob[0], true);
  EXPECT_FALSE(has_message(bob[0].chats.at(bob_key).messages, json::base64url(text.id)));
  EXPECT_LE(bob[0].chats.at(bob_key).messages.size(), count + 1) << "at most a note";
}

}  // namespace
}  // namespace corvane::client
