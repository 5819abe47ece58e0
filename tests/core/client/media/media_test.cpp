/*
 * Follows a file on its way: sealed and uploaded in chunks, described by a JSON reference, fetched
 * back, checked and kept in a cache. MediaServer plays the homeserver over an HTTP stub and counts
 * requests, which lets the tests tell a cached answer from a download and see that a refusal came
 * before any request. MediaTest joins it to an offline client in a temporary folder; the reference
 * tests need neither. Later tests go through a chat, where a message ID and an index pick a file
 * or picture, and through sending, which must leave the chat unchanged when it fails.
 */
#include "core/client/media/media.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

#include "core/client/content/content.h"
#include "core/client/history/media.h"
#include "core/platform/files.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "tests/support/bytes_pattern.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::media {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

constexpr std::size_t mib = 1024 * 1024;
const std::string clip = "\xF0\x9F\x93\x8E ";

using test::error_of;

using test::pattern;

JsonValue bytes_of(std::size_t size, std::uint8_t b) { return JsonValue::bytes(Bytes(size, b)); }

// A reference that the reader accepts; no blob stands behind it.
JsonValue some_ref() {
  JsonValue ref = JsonValue::object();
  ref.set("server", "hs1.test");
  ref.set("id", bytes_of(16, 1));
  ref.set("key", bytes_of(16, 2));
  ref.set("sha256", bytes_of(32, 3));
  ref.set("size", 5);
  ref.set("name", "a.txt");
  ref.set("mime", "text/plain");
  return ref;
}

// Takes the value as a copy, so the caller's reference stays whole. The value has to be an object.
JsonValue without(JsonValue value, std::string_view key) {
  std::erase_if(*value.as_object(), [&](const json::Member& m) { return m.first == key; });
  return value;
}

JsonValue named(std::string name) {
  JsonValue ref = some_ref();
  ref.set("name", std::move(name));
  return ref;
}

// Copies the digest into Bytes, so it compares directly with the sha256 member of a reference.
Bytes sha256_of(std::span<const std::uint8_t> data) {
  const auto digest = crypto::sha256(data);
  return Bytes(digest.begin(), digest.end());
}

// The media endpoints of a homeserver: an upload is stored under a fresh ID and served back
// by that ID, whatever server the path names. Uploads and downloads are counted.
class MediaServer {
 public:
  using UploadAnswer = std::function<JsonValue(const Bytes& id, const Bytes& sha256)>;

  MediaServer() {
    // The handler keeps a pointer to this object and runs on the stub's thread. The object must
    // therefore stay where it is, and the state that answer() shares with the methods above and
    // below is guarded by mutex_.
    stub_.set_handler([this](const test::StubRequest& r) { return answer(r); });
  }
  std::string url() const { return stub_.url(); }

  std::size_t uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
  }
  // Downloads the stub answered from its queue count too.
  std::size_t downloads() const {
    // A queued refusal never reaches answer(), so it is counted when it is queued, whichever
    // request then takes it. Tests that fetch several times compare the count before and after.
    std::lock_guard lock(mutex_);
    return download_targets_.size() + queued_;
  }
  std::vector<std::string> download_targets() const {
    std::lock_guard lock(mutex_);
    return download_targets_;
  }
  // The blob stored for the reference's ID, as it was uploaded.
  Bytes blob(const JsonValue& ref) const {
    std::lock_guard lock(mutex_);
    // at() throws for an ID that was never uploaded, so a mistaken reference fails the test
    // instead of giving an empty blob.
    const std::string& stored = blobs_.at(json::base64url(json::get_bytes(ref, "id")));
    return Bytes(stored.begin(), stored.end());
  }
  void set_upload_answer(UploadAnswer answer) {
    std::lock_guard lock(mutex_);
    // An empty function, which is what nullptr gives, brings the ordinary answer back.
    upload_answer_ = std::move(answer);
  }
  // The next request is refused so.
  void refuse_next(int status, std::string code) {
    JsonValue body = JsonValue::object();
    body.set("error", std::move(code));
    body.set("msg", "refused by the test");
    {
      // The lock covers the counter alone. The stub is called after it is released, since the
      // stub's thread may be waiting for the same mutex in answer().
      std::lock_guard lock(mutex_);
      ++queued_;
    }
    stub_.queue({status, json::to_text(body), {}, std::nullopt});
  }

 private:
  static constexpr std::string_view base = "/client/v1/";

  test::StubResponse answer(const test::StubRequest& r) {
    // Held for the whole request, the call of upload_answer_ included. std::mutex isn't recursive,
    // so an UploadAnswer must not call the locking methods of this class.
    std::lock_guard lock(mutex_);
    if (r.method == "POST" && r.target == std::string(base) + "media/upload") {
      ++uploads_;
      // Random, so the same bytes uploaded twice become two blobs under two IDs.
      const Bytes id = crypto::random_bytes(16);
      const Bytes sha =
          sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()));
      blobs_[json::base64url(id)] = r.body;
      JsonValue answer = JsonValue::object();
      answer.set("id", JsonValue::bytes(id));
      answer.set("sha256", JsonValue::bytes(sha));
      // The blob is stored by now: a replaced answer changes what the client is told, not what the
      // server holds.
      if (upload_answer_) answer = upload_answer_(id, sha);
      return {200, json::to_text(answer), {}, std::nullopt};
    }
    if (r.method == "GET" && r.target.starts_with(std::string(base) + "media/")) {
      // Noted before the lookup, so asking for an unknown ID counts as a download as well.
      download_targets_.push_back(r.target);
      // The ID is what follows the last slash, so in /client/v1/media/hs1.test%3A8443/ID the
      // server part is skipped. base64url has no slash, so the cut can't fall inside the ID.
      const auto it = blobs_.find(r.target.substr(r.target.rfind('/') + 1));
      if (it != blobs_.end()) return {200, it->second, {}, std::nullopt};
      return {404, R"({"error":"no-media","msg":"no such media"})", {}, std::nullopt};
    }
    return {404, R"({"error":"not-found"})", {}, std::nullopt};
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> blobs_;
  std::vector<std::string> download_targets_;
  std::size_t uploads_ = 0;
  std::size_t queued_ = 0;
  UploadAnswer upload_answer_;
  test::HttpStub stub_;  // last: its thread stops before the rest goes
};

class MediaTest : public ::testing::Test {
 protected:
  // Runs while dir still exists, and also after tests that set no key. It keeps a key set for this
  // folder from outlasting the test.
  void TearDown() override { platform::set_profile_key(dir.path(), std::nullopt); }

  JsonValue upload(std::span<const std::uint8_t> data, std::string_view name = "f.bin",
                   std::string_view mime = "application/octet-stream") {
    // Data of 1 to max_chunk bytes gives one reference. Empty data gives none and longer data
    // several, and either ends the test here.
    auto refs = history::upload_media(client, data, name, mime);
    if (refs.size() != 1) throw std::runtime_error("expected one reference");
    return refs.front();
  }

  // A chat holding one message with these files and previews.
  std::string chat_with(std::vector<JsonValue> files, std::vector<JsonValue> previews = {}) {
    Message m;
    m.id = json::base64url(Bytes(16, 0x4D));
    m.from = test::fresh_identity_id();
    m.files = std::move(files);
    m.previews = std::move(previews);
    m.ts = 1;
    // Creates the chat on first use. Its messages are replaced below, so it holds exactly one
    // message after each call.
    Chat& chat = client.chats[key];
    chat.kind = ChatKind::group;
    chat.group = Bytes(32, 0x61);
    chat.messages = {m};
    return m.id;
  }

  fs::path cache() const { return dir / "me" / "files"; }

  // The order counts: the client is built from the folder and the server's URL, so both come
  // before it. Destruction runs backwards, and the client goes before the server and the folder
  // do.
  test::TempDir dir;
  MediaServer server;
  Client client = test::offline_client(dir / "me", "me.hs1.test", server.url());
  // Names the same 32 bytes as chat.group in chat_with; the two have to change together.
  ChatKey key = "g:" + json::base64url(Bytes(32, 0x61));
};

// ---- References ---------------------------------------------------------------------------

TEST(MediaRefs, TheReaderRefusesTheFirstWrongMember) {
  struct Case {
    const char* name;
    JsonValue ref;
    std::string error;  // empty: accepted
  };
  auto with = [](std::string_view key, JsonValue value) {
    JsonValue ref = some_ref();
    ref.set(std::string(key), std::move(value));
    return ref;
  };
  // The error text shows which check stopped the reader. The size limit is exact: 67,108,864 is 64
  // × 1,048,576 and passes, one more doesn't. A size of 0 passes too, although uploading empty
  // data makes no reference.
  const Case cases[] = {
      {"as made", some_ref(), ""},
      {"without name", without(some_ref(), "name"), ""},
      {"without mime", without(some_ref(), "mime"), ""},
      {"a server with a port", with("server", "hs1.test:8443"), ""},
      {"bytes as base64url text", with("id", json::base64url(Bytes(16, 9))), ""},
      {"size of 64 MiB", with("size", 67'108'864), ""},
      {"size of 0", with("size", 0), ""},
      {"not an object", JsonValue("ref"), "missing text field \"server\""},
      {"no server", without(some_ref(), "server"), "missing text field \"server\""},
      {"a server that isn't text", with("server", 7), "missing text field \"server\""},
      {"an empty server", with("server", ""), "a media-ref with a bad server"},
      {"a server with a slash", with("server", "hs1.test/x"), "a media-ref with a bad server"},
      {"a server that climbs", with("server", ".."), "a media-ref with a bad server"},
      {"a server with a query", with("server", "hs1.test?a=1"), "a media-ref with a bad server"},
      {"a server with a percent", with("server", "hs1%2Etest"), "a media-ref with a bad server"},
      {"a server with a space", with("server", "hs1 test"), "a media-ref with a bad server"},
      {"no id", without(some_ref(), "id"), "missing byte field \"id\""},
      {"an id that isn't base64url", with("id", "!!"), "missing byte field \"id\""},
      {"a 15-byte id", with("id", bytes_of(15, 1)), "a malformed media-ref"},
      {"a 15-byte key", with("key", bytes_of(15, 1)), "a malformed media-ref"},
      {"a 17-byte key", with("key", bytes_of(17, 1)), "a malformed media-ref"},
      {"no sha256", without(some_ref(), "sha256"), "missing byte field \"sha256\""},
      {"a 31-byte sha256", with("sha256", bytes_of(31, 1)), "a malformed media-ref"},
      {"no size", without(some_ref(), "size"), "missing uint field \"size\""},
      {"a negative size", with("size", -1), "field \"size\" isn't a uint"},
      {"a size over 64 MiB", with("size", 67'108'865), "a malformed media-ref"},
      {"a name that is a number", with("name", 5), "a media-ref's name isn't text"},
      {"a mime that is a flag", with("mime", true), "a media-ref's mime isn't text"},
      {"a bad server before a bad key",
       [&] {
         // Server and key are both wrong here. The error is the server's, so it is checked before
         // the key's length.
         JsonValue ref = with("server", "a/b");
         ref.set("key", bytes_of(3, 1));
         return ref;
       }(),
       "a media-ref with a bad server"},
      {"a bad key before a bad name",
       [&] {
         // The key's length is checked before the optional texts, so the number given as a name
         // isn't reported.
         JsonValue ref = with("key", bytes_of(3, 1));
         ref.set("name", 1);
         return ref;
       }(),
       "a malformed media-ref"},
  };
  for (const Case& c : cases) {
    const std::string error = error_of([&] { parse_media_ref(c.ref); });
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(MediaRefs, AReceivedFileListFailsOnItsFirstBadReference) {
  // The second of three entries. The number after it is no reference either, but reading has
  // stopped by then, so its error doesn't show.
  JsonValue bad = some_ref();
  bad.set("server", "evil.test/../admin");
  EXPECT_EQ(error_of([&] {
              content::parse_files({some_ref(), bad, JsonValue(1)});
            }),
            "a media-ref with a bad server");
  // Good references are kept exactly as they came, unknown members too.
  JsonValue extra = some_ref();
  extra.set("x", 1);
  EXPECT_EQ(content::parse_files({some_ref(), extra}), (std::vector<JsonValue>{some_ref(), extra}));
}

TEST(MediaRefs, NamesAreSafeToShowAndToSave) {
  std::string e200, e201;  // two-byte characters
  // 200 characters but 400 bytes. e200 comes back whole and e201 loses only its last character, so
  // the limit counts characters and the cut falls between two of them.
  for (int i = 0; i < 200; ++i) e200 += "\xC3\xA9";
  e201 = e200 + "\xC3\xA9";
  struct Case {
    const char* name;
    JsonValue ref;
    std::string shown;
  };
  // Dots at the start come off after the controls: a dot, 0x02 and ".profile" first become
  // "..profile" and then "profile". The other way round a hidden file's name would be left. When
  // nothing remains, as with "..." or "docs/", the name is "file". Some literals are split because
  // a hex escape takes in every hex digit that follows, and b, c and d are such digits.
  const Case cases[] = {
      {"parent folders and a hidden file", named("../../.letters"), "letters"},
      {"a Windows path", named("C:\\Users\\ann\\plan.txt"), "plan.txt"},
      {"mixed separators", named("a\\b/c\\d.txt"), "d.txt"},
      {"three full stops", named("..."), "file"},
      {"a right-to-left override", named("invoice\xE2\x80\xAEtxt.exe"), "invoicetxt.exe"},
      {"direction marks and isolates",
       named("\xE2\x80\x8E"
             "l\xE2\x80\x8F\xE2\x81\xA6r\xE2\x81\xA9\xE2\x80\xAA"),
       "lr"},
      {"a dash between the marks stays",
       named("a\xE2\x80\x90"
             "b"),
       "a\xE2\x80\x90"
       "b"},
      {"controls",
       named("a\x01"
             "b\x7f"
             "c\xC2\x85"
             "d\nx"),
       "abcdx"},
      {"white space around", named("\xE3\x80\x80 notes.txt \t"), "notes.txt"},
      {"a dot hidden behind a control", named(".\x02.profile"), "profile"},
      {"a folder only", named("docs/"), "file"},
      {"empty", named(""), "file"},
      {"absent", without(some_ref(), "name"), "file"},
      {"not text",
       [] {
         JsonValue ref = some_ref();
         ref.set("name", 3);
         return ref;
       }(),
       "file"},
      {"200 characters", named(e200), e200},
      {"201 characters", named(e201), e200},
      {"other scripts and emoji", named("r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x8E.pdf"),
       "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x8E.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(media_ref_name(c.ref), c.shown) << c.name;
}

TEST(MediaRefs, SummariesAndListsUseTheSafeNames) {
  // The second reference lacks mime and size. The list still gives it both, as an empty text and
  // 0, so the two items have the same members.
  const std::vector<JsonValue> two = {named("../x.pdf"),
                                      without(without(named("y"), "mime"), "size")};
  EXPECT_EQ(files_summary(std::span(two).first(1), 1), clip + "x.pdf");
  EXPECT_EQ(files_summary(two, 2), clip + "2 files");
  EXPECT_EQ(json::to_text(JsonValue(file_items(two))),
            R"([{"index":0,"mime":"text/plain","name":"x.pdf","size":5},)"
            R"({"index":1,"mime":"","name":"y","size":0}])");
}

// ---- Upload and download ------------------------------------------------------------------

TEST_F(MediaTest, DataOver64MiBIsUploadedInChunksThatEachDecryptAlone) {
  // One buffer serves all cases; each uploads a part of it from the start.
  const Bytes data = pattern(media::max_chunk + 1, 1);
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::string, std::size_t>> chunks;  // name and plain size
  };
  // Exactly max_chunk bytes are still one chunk, which keeps the plain name. One byte more makes
  // "a.1" with max_chunk bytes and "a.2" with 1. Empty data makes no request and no reference.
  const Case cases[] = {
      {0, {}},
      {5, {{"a", 5}}},
      {media::max_chunk, {{"a", media::max_chunk}}},
      {media::max_chunk + 1, {{"a.1", media::max_chunk}, {"a.2", 1}}},
  };
  for (const Case& c : cases) {
    const std::size_t before = server.uploads();
    const auto refs = history::upload_media(client, std::span(data).first(c.size), "a", "");
    EXPECT_EQ(server.uploads() - before, c.chunks.size()) << c.size;
    ASSERT_EQ(refs.size(), c.chunks.size()) << c.size;
    // Where the plain text of the next chunk starts in data. In the last case it goes from 0 to
    // max_chunk to max_chunk + 1, so a chunk that is missing or out of order shows up.
    std::size_t at = 0;
    std::set<Bytes> keys;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const JsonValue& ref = refs[i];
      EXPECT_EQ(error_of([&] { parse_media_ref(ref); }), "") << c.size;
      EXPECT_EQ(json::get_text(ref, "server"), "hs1.test");
      EXPECT_EQ(json::get_text(ref, "name"), c.chunks[i].first) << c.size;
      EXPECT_EQ(json::get_uint(ref, "size"), c.chunks[i].second) << c.size;
      EXPECT_EQ(json::get(ref, "mime"), nullptr) << "no type was given";
      // The stored blob is the chunk sealed under its own key with the all-zero nonce.
      const Bytes blob = server.blob(ref);
      const Bytes key = json::get_bytes(ref, "key");
      keys.insert(key);
      // AES-GCM adds a tag of 16 bytes to the length of the plain text.
      EXPECT_EQ(blob.size(), c.chunks[i].second + 16) << c.size;
      EXPECT_EQ(json::get_bytes(ref, "sha256"), sha256_of(blob)) << c.size;
      // With a fixed nonce a key may seal only one chunk. The scheme therefore needs a fresh key
      // each time, which the count of distinct keys after the loop checks.
      const std::array<std::uint8_t, 12> nonce{};
      const auto plain = crypto::aes_gcm::open(key, nonce, {}, blob);
      // Stops the test on a failed decryption, since plain is dereferenced below.
      ASSERT_TRUE(plain.has_value()) << c.size;
      EXPECT_TRUE(std::equal(plain->begin(), plain->end(), data.begin() + at)) << c.size;
      at += plain->size();
    }
    EXPECT_EQ(at, c.size);
    EXPECT_EQ(keys.size(), refs.size()) << "every chunk has a key of its own";
  }
  const JsonValue typed = upload(Bytes{1}, "p", "image/png");
  EXPECT_EQ(json::get_text(typed, "mime"), "image/png");
}

TEST_F(MediaTest, AnUploadMustBeConfirmedByItsHash) {
  struct Case {
    const char* name;
    MediaServer::UploadAnswer answer;
    std::string error;
  };
  // The answer that isn't an object lacks both members, yet the error names sha256: the hash is
  // read before the ID. The other hash has the right 32 bytes, so it fails only when compared with
  // the hash of what was uploaded.
  const Case cases[] = {
      {"no hash",
       [](const Bytes& id, const Bytes&) {
         JsonValue a = JsonValue::object();
         a.set("id", JsonValue::bytes(id));
         return a;
       },
       "missing byte field \"sha256\""},
      {"another hash",
       [](const Bytes& id, const Bytes&) {
         JsonValue a = JsonValue::object();
         a.set("id", JsonValue::bytes(id));
         a.set("sha256", bytes_of(32, 0));
         return a;
       },
       "the server stored something other than what was uploaded"},
      {"no ID",
       [](const Bytes&, const Bytes& sha) {
         JsonValue a = JsonValue::object();
         a.set("sha256", JsonValue::bytes(sha));
         return a;
       },
       "missing byte field \"id\""},
      {"not an object", [](const Bytes&, const Bytes&) { return JsonValue(json::Array{}); },
       "missing byte field \"sha256\""},
  };
  for (const Case& c : cases) {
    server.set_upload_answer(c.answer);
    EXPECT_EQ(error_of([&] { history::upload_media(client, Bytes(3, 1), "a", ""); }), c.error)
        << c.name;
  }
  server.set_upload_answer(nullptr);
  server.refuse_next(413, "too-large");
  // error_of is compared as text elsewhere; here the Error itself is caught, because it keeps the
  // server's status apart from its message.
  try {
    history::upload_media(client, Bytes(3, 1), "a", "");
    ADD_FAILURE() << "a refused upload went through";
  } catch (const Error& e) {
    ASSERT_NE(e.api_error(), nullptr) << e.message();
    EXPECT_EQ(e.api_error()->status, 413);
  }
}

TEST_F(MediaTest, ADownloadIsCheckedBeforeItIsBelieved) {
  const Bytes data = pattern(100, 2);
  const JsonValue ref = upload(data);
  // Changes one member of a reference whose blob really is on the server, so each error comes from
  // that member alone.
  auto with = [&](std::string_view key, JsonValue value) {
    JsonValue changed = ref;
    changed.set(std::string(key), std::move(value));
    return changed;
  };
  struct Case {
    const char* name;
    JsonValue ref;
    std::string error;
  };
  // The hash is that of the encrypted blob, so with another key it still matches and the failure
  // comes from decrypting. The size is that of the plain text: 99 is claimed where 100 bytes were
  // uploaded. The last error carries the code and message that MediaServer sends for an unknown
  // ID.
  const Case cases[] = {
      {"as uploaded", ref, ""},
      {"the hash of something else", with("sha256", bytes_of(32, 7)),
       "the file doesn't match its hash"},
      {"a short hash", with("sha256", bytes_of(31, 7)), "the file doesn't match its hash"},
      {"a 17-byte key with the right hash", with("key", bytes_of(17, 7)), "bad file key"},
      {"another key", with("key", bytes_of(16, 7)),
       "couldn't decrypt: wrong key, or the server changed or swapped it"},
      {"another size", with("size", 99), "the file isn't the size its sender said"},
      {"no key", without(ref, "key"), "missing byte field \"key\""},
      {"a blob the server doesn't have", with("id", bytes_of(16, 7)),
       "404 no-media: no such media"},
  };
  for (const Case& c : cases) {
    Bytes got;
    EXPECT_EQ(error_of([&] { got = history::download_media(client, c.ref); }), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(got, data);
    }
  }
}

TEST_F(MediaTest, AServerThatIsNoHostNameNeverReachesARequest) {
  // The blob exists, so a request that got through would be answered and counted.
  const JsonValue good = upload(Bytes(4, 4));
  for (const char* bad :
       {"", "hs1.test/../../admin", "..", "hs1.test?x=1", "hs1.test#x", "a%2Fb", "hs1.test/"}) {
    JsonValue ref = good;
    ref.set("server", bad);
    EXPECT_EQ(error_of([&] { history::download_media(client, ref); }),
              "a media-ref with a bad server")
        << bad;
    // fetch_file can answer from the cache, yet it holds to the same rule.
    EXPECT_EQ(error_of([&] { fetch_file(client, ref); }), "a media-ref with a bad server") << bad;
  }
  EXPECT_EQ(server.downloads(), 0u);

  // A good name is still encoded, so that nothing in it can change the path.
  JsonValue ported = good;
  ported.set("server", "hs1.test:8443");
  // The stub finds the blob by its ID alone, so the download succeeds whatever the server part
  // says. The colon arrives as %3A, inside a single path segment.
  EXPECT_EQ(history::download_media(client, ported), Bytes(4, 4));
  EXPECT_EQ(server.download_targets(),
            std::vector<std::string>{"/client/v1/media/hs1.test%3A8443/" +
                                     json::base64url(json::get_bytes(good, "id"))});
}

// ---- The cache ----------------------------------------------------------------------------

TEST_F(MediaTest, ARepeatedFetchComesFromTheEncryptedCache) {
  // Set before the first fetch, so that the entry is already written under this key; the checks on
  // the stored bytes depend on it.
  platform::set_profile_key(dir.path(), crypto::random_secret(32));
  const Bytes data = pattern(1000, 3);
  const JsonValue ref = upload(data);
  const fs::path file = cache_path(client, json::get_bytes(ref, "sha256"));
  EXPECT_EQ(file.parent_path(), cache());
  // The name has two characters for each of the 32 bytes of the hash.
  EXPECT_EQ(file.filename().string().size(), 64u);

  EXPECT_EQ(fetch_file(client, ref), data);
  EXPECT_EQ(fetch_file(client, ref), data);
  EXPECT_EQ(server.downloads(), 1u);
  // Read with a plain stream and not with read_profile_file, to see the bytes as they lie on the
  // disk.
  std::ifstream in(file, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(stored.starts_with("CVP1")) << "the cache is a profile file like the others";
  EXPECT_EQ(stored.find(std::string(data.begin(), data.begin() + 32)), std::string::npos);

  // An entry of the wrong size, or one that doesn't decrypt, is fetched again and replaced.
  struct Damage {
    const char* name;
    std::function<void()> make;
  };
  // The first two are written as proper profile files, so only their length gives them away: 999
  // and 1001 bytes where the reference says 1000. The third begins like a profile file, but its
  // body was never sealed. Each one damages the entry that the round before has put right.
  const Damage damages[] = {
      {"a shorter entry", [&] { platform::write_profile_file(file, std::span(data).first(999)); }},
      {"a longer entry", [&] { platform::write_profile_file(file, pattern(1001, 4)); }},
      {"an entry under another key",
       [&] {
         std::ofstream out(file, std::ios::binary | std::ios::trunc);
         out << "CVP1" << std::string(2000, 'x');
       }},
  };
  for (const Damage& d : damages) {
    d.make();
    const std::size_t before = server.downloads();
    EXPECT_EQ(fetch_file(client, ref), data) << d.name;
    EXPECT_EQ(server.downloads(), before + 1) << d.name;
    EXPECT_EQ(platform::read_profile_file(file), data) << d.name;
  }
}

TEST_F(MediaTest, OnlyFilesUpTo16MiBAreCached) {
  const Bytes data = pattern(16 * mib + 1, 5);
  // Each size is fetched twice. At 16 MiB the first fetch stores the file and the second needs no
  // request, so 1 download; one byte more is not stored, so 2 downloads and no entry.
  for (const std::size_t size : {16 * mib, 16 * mib + 1}) {
    const JsonValue ref = upload(std::span(data).first(size));
    const std::size_t before = server.downloads();
    EXPECT_EQ(fetch_file(client, ref).size(), size);
    EXPECT_EQ(fetch_file(client, ref).size(), size);
    const bool cached = size <= 16 * mib;
    EXPECT_EQ(server.downloads() - before, cached ? 1u : 2u) << size;
    EXPECT_EQ(fs::exists(cache_path(client, json::get_bytes(ref, "sha256"))), cached) << size;
  }
}

TEST_F(MediaTest, TheCacheIsTrimmedTo512MiBOldestFirst) {
  fs::create_directories(cache());
  // Sparse files: they count at their full length without taking the disk.
  const auto now = fs::file_time_type::clock::now();
  for (const auto& [name, age] : {std::pair{"oldest", 2}, std::pair{"older", 1}}) {
    const fs::path path = cache() / name;
    // resize_file needs a file that exists. The time is set last, because resizing changes it.
    std::ofstream(path).close();
    fs::resize_file(path, 300 * mib);
    fs::last_write_time(path, now - std::chrono::hours(age));
  }
  // The folder already holds 600 MiB, and storing this entry sets off the trimming. Without
  // "oldest" 300 MiB and the small entry remain, which is under the limit, so "older" may stay.
  // The time of the last write decides, and files that no reference stands for count too.
  const JsonValue ref = upload(pattern(10, 6));
  EXPECT_EQ(fetch_file(client, ref), pattern(10, 6));
  EXPECT_FALSE(fs::exists(cache() / "oldest"));
  EXPECT_TRUE(fs::exists(cache() / "older"));
  EXPECT_TRUE(fs::exists(cache_path(client, json::get_bytes(ref, "sha256"))));
}

TEST_F(MediaTest, ACacheThatCantBeWrittenNeverFailsAFetch) {
  fs::create_directories(cache().parent_path());
  // While a file has this name the folder can't be made, so no entry can be stored and both
  // fetches below go to the server. The temporary stream closes at the end of the statement.
  std::ofstream(cache()) << "a file where the folder should be";
  const JsonValue ref = upload(pattern(10, 7));
  EXPECT_EQ(fetch_file(client, ref), pattern(10, 7));
  EXPECT_EQ(fetch_file(client, ref), pattern(10, 7));
  EXPECT_EQ(server.downloads(), 2u);
}

// ---- A chat's files -------------------------------------------------------------------------

TEST_F(MediaTest, AMessagesFileComesWithASafeName) {
  const Bytes data = pattern(50, 8);
  const std::string id =
      chat_with({upload(data, "../../.bashrc", "text/plain"), upload(data, "C:\\x\\y.bin", "")});
  EXPECT_EQ(file_data(client, key, id, 0), (FileData{"bashrc", "text/plain", data}));
  // The empty type was left out of the reference at upload and comes back as empty text.
  EXPECT_EQ(file_data(client, key, id, 1), (FileData{"y.bin", "", data}));

  struct Case {
    const char* name;
    std::string message;
    std::size_t index;
    std::string error;
  };
  const Case cases[] = {
      {"another message", json::base64url(Bytes(16, 1)), 0, "no such message"},
      {"an index past the files", id, 2, "no such file"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { file_data(client, key, c.message, c.index); }), c.error) << c.name;
  // Index 0 was served above and the file is still in the message, so the flag alone makes the
  // difference.
  client.chats.at(key).messages.front().deleted = true;
  EXPECT_EQ(error_of([&] { file_data(client, key, id, 0); }), "that message was deleted");
}

TEST_F(MediaTest, AFileTheServerLostSaysWhy) {
  const std::string id = chat_with({upload(pattern(10, 9))});
  struct Case {
    int status;
    std::string code;
    std::string error;
  };
  // A 410 reads as expired unless its code is "removed", and a 404 reads the same with either
  // code. The 500 isn't translated: it keeps the server's code and message.
  const Case cases[] = {
      {410, "removed", "this file was removed"},
      {410, "expired", "this file has expired"},
      {410, "gone", "this file has expired"},
      {404, "no-media", "this file isn't on its server anymore"},
      {404, "unknown-server", "this file isn't on its server anymore"},
      {500, "internal", "500 internal: refused by the test"},
  };
  for (const Case& c : cases) {
    // One refusal is queued for each fetch. This works only because a failed fetch stores nothing;
    // a cached file would answer the next round and leave its refusal in the queue.
    server.refuse_next(c.status, c.code);
    EXPECT_EQ(error_of([&] { file_data(client, key, id, 0); }), c.error) << c.status << c.code;
  }
  EXPECT_FALSE(fs::exists(cache())) << "a refusal leaves nothing in the cache";
}

TEST_F(MediaTest, APreviewPictureMustBeASmallImage) {
  auto preview = [](std::optional<JsonValue> image) {
    JsonValue p = JsonValue::object();
    p.set("url", "https://a.example/");
    if (image) p.set("image", *image);
    return p;
  };
  // Exactly max_picture bytes are accepted and one more is refused.
  const Bytes picture = pattern(max_picture, 10);
  const Bytes too_big = pattern(max_picture + 1, 11);
  // By index: 0 is good, 1 has no image, 2 is an SVG, 3 is one byte too large, 4 has no type, 5 is
  // a text instead of an object, and 6 lies past the end. Where there is no reference to a picture
  // the error is "no such picture"; where there is one of the wrong type or size it is "not a
  // picture".
  const std::string id =
      chat_with({}, {preview(upload(picture, "preview", "image/png")), preview(std::nullopt),
                     preview(upload(picture, "preview", "image/svg+xml")),
                     preview(upload(too_big, "preview", "image/webp")),
                     preview(upload(picture, "preview", "")), JsonValue("https://a.example/")});
  EXPECT_EQ(preview_image(client, key, id, 0), (FileData{"preview", "image/png", picture}));
  struct Case {
    std::size_t index;
    std::string error;
  };
  const Case cases[] = {{1, "no such picture"}, {2, "not a picture"},   {3, "not a picture"},
                        {4, "not a picture"},   {5, "no such picture"}, {6, "no such picture"}};
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { preview_image(client, key, id, c.index); }), c.error) << c.index;
  EXPECT_EQ(error_of([&] { preview_image(client, key, json::base64url(Bytes(16, 1)), 0); }),
            "no such message");
}

TEST_F(MediaTest, SendingFilesIsRefusedBeforeAnythingIsUploaded) {
  chat_with({});
  // A copy to compare with at the end, so that a message added by a refused send would show.
  const std::vector<Message> before = client.chats.at(key).messages;
  auto file = [](std::string name, std::size_t size) {
    return FileToSend{std::move(name), "", Bytes(size, 1)};
  };
  struct Case {
    const char* name;
    std::vector<FileToSend> files;
    std::string error;
  };
  // In the last two cases the bad file comes second. Checking each file just before its own upload
  // would already have sent a.txt, so the count of 0 uploads below shows that the whole list is
  // checked first.
  const Case cases[] = {
      {"no files", {}, "no files"},
      {"eleven files", std::vector<FileToSend>(11, file("f", 1)), "at most 10 files at a time"},
      {"an empty file after a good one", {file("a.txt", 1), file("b.txt", 0)}, "b.txt is empty"},
      {"a file over 64 MiB",
       {file("a.txt", 1), file("big.bin", media::max_chunk + 1)},
       "big.bin is over 64 MiB, the most a file can be"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { send_files(client, key, c.files, "caption"); }), c.error) << c.name;
  EXPECT_EQ(server.uploads(), 0u);

  // The chat stays in client.chats but has no group to send to, which is treated as no chat. That
  // is found before the upload as well.
  client.chats.at(key).group.reset();
  EXPECT_TRUE(
      error_of([&] { send_files(client, key, {file("a", 1)}, ""); }).starts_with("no chat with "));
  EXPECT_EQ(server.uploads(), 0u);
  EXPECT_EQ(client.chats.at(key).messages, before);
}

TEST_F(MediaTest, AMessageThatCantBeSentLeavesTheChatAsItWas) {
  chat_with({});
  const std::vector<Message> before = client.chats.at(key).messages;
  // Ten files pass the checks and are uploaded; the group isn't in this client's MLS store,
  // so the message itself can't be sent.
  const std::vector<FileToSend> ten(10, FileToSend{"f", "", Bytes(3, 1)});
  // The wording isn't fixed, only that there is an error. By then the blobs are on the server, but
  // the chat must show no trace of the attempt.
  EXPECT_NE(error_of([&] { send_files(client, key, ten, ""); }), "");
  EXPECT_EQ(server.uploads(), 10u);
  EXPECT_EQ(client.chats.at(key).messages, before);
}

}  // namespace
}  // namespace corvane::client::media
