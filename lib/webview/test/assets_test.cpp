/*
 * Exercises asset handling from request path to policy string: normalising a path, finding and
 * unpacking an entry, tables generated from folders of sample files, and the
 * Content-Security-Policy built from script digests. Expected values come from elsewhere than the
 * code under test: brotli's own encoder packs the data, GLib hashes the script texts and the
 * original files are read back from SAMPLE_DIR. Most tests loop over a table of cases and stream
 * the input into the failure message, so a failing row can be told apart. The tests share no
 * changing state and can run in any order.
 */
#include "webview/assets.h"

#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "inline_sample.h"
#include "sample.h"

namespace {

std::string compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // `size` goes in as the capacity of the buffer and comes back as the number of bytes written.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  // Cuts off the unused zero bytes. Left in place they would follow the finished stream, and
  // brotli_decode is expected to refuse anything after the end.
  out.resize(size);
  return out;
}

// base64 of the SHA-256 digest, the form a policy's 'sha256-...' source takes.
std::string digest_of(std::string_view text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize size = sizeof digest;
  // Reading the digest closes the checksum, so every update has to come before this call.
  g_checksum_get_digest(sum, digest, &size);
  g_checksum_free(sum);
  // 32 bytes make 44 characters: ten full groups of three, then two bytes left over, which is why
  // each digest ends in a single "=".
  gchar* encoded = g_base64_encode(digest, size);
  std::string out = encoded;
  g_free(encoded);
  return out;
}

// Binary mode keeps the bytes as they are on disk, since callers compare them exactly. A file that
// can't be opened records a failure and gives an empty string; the calling test goes on.
std::string source_file(const std::string& relative) {
  std::ifstream in(std::filesystem::path(SAMPLE_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(AssetPath, NormalisesOrRefuses) {
  struct Case {
    const char* request;
    std::optional<std::string> expected;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/index.html?v=3", "/index.html"},
      {"/index.html#top", "/index.html"},
      {"/_app/immutable/entry/start.js", "/_app/immutable/entry/start.js"},
      {"/a%20b.txt", "/a b.txt"},
      {"/%69ndex.html", "/index.html"},
      {"/../x", std::nullopt},
      {"/a/../x", std::nullopt},
      {"/a/%2e%2e/x", std::nullopt},
      {"/a/..%2fx", std::nullopt},  // decodes to "/a/../x"
      {"/./index.html", std::nullopt},
      {"/a//b", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"index.html", std::nullopt},
      {"/a%2", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%00.html", std::nullopt},
      {"/a%5c..%5cx", std::nullopt},
      {"/dir/", std::nullopt},
  };
  // The comparison is between optionals: a refusal equals only nullopt, so returning an empty path
  // in its place would fail the case.
  for (const auto& c : cases)
    EXPECT_EQ(webview::normalize_asset_path(c.request), c.expected) << "request " << c.request;
}

TEST(AssetServe, AnswersFromTheTableOnly) {
  std::string page = "<!doctype html><p>hello</p>";
  std::string packed = compress(page);
  // The first half of a valid stream: the path is found but the content can't be unpacked, which
  // separates the 500 answer from the 404 of an unknown or refused path.
  std::string damaged = packed.substr(0, packed.size() / 2);
  webview::AssetTable table{
      {"/index.html", {"text/html", packed}},
      {"/broken.js", {"text/javascript", damaged}},
  };
  struct Case {
    const char* request;
    int status;
    std::string body;
  } cases[] = {
      {"/index.html", 200, page},
      {"/index.html?x=1", 200, page},
      {"/missing.html", 404, "not found"},
      {"/../index.html", 404, "not found"},
      {"/x/../index.html", 404, "not found"},
      {"/broken.js", 500, "the asset is damaged"},
  };
  for (const auto& c : cases) {
    auto served = webview::serve_asset(table, c.request);
    EXPECT_EQ(served.status, c.status) << c.request;
    EXPECT_EQ(served.body, c.body) << c.request;
    // The type is compared for successful answers only; the error rows leave it open.
    if (c.status == 200) {
      EXPECT_EQ(served.mime, "text/html") << c.request;
    }
  }
}

TEST(Brotli, TakesOneWholeStream) {
  std::string data(200000, '\0');
  // Gives 0, 138, 25, ... and repeats every 251 bytes, so the data holds zero bytes and values
  // above 127 and would show up text handling or a cut at the first NUL.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 251);
  std::string packed = compress(data);
  EXPECT_EQ(webview::brotli_decode(packed), data);  // more than one output buffer
  // An empty result must still be a value; nullopt is kept for failure and would not equal "".
  EXPECT_EQ(webview::brotli_decode(compress("")), "");
  // One byte too few, one too many and plain text: each must fail as a whole instead of returning
  // what could be decoded so far.
  EXPECT_EQ(webview::brotli_decode(packed.substr(0, packed.size() - 1)), std::nullopt);
  EXPECT_EQ(webview::brotli_decode(packed + "x"), std::nullopt);
  EXPECT_EQ(webview::brotli_decode("not brotli at all"), std::nullopt);
}

// The generator ran over test/sample at build time.
TEST(EmbeddedTable, HoldsEveryFileWithItsTypeAndScriptDigest) {
  const auto& table = sample();
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/js/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/blob.bin", "application/octet-stream"},
  };
  // Together with the look-ups below, an equal count proves that the table has no entry besides
  // these four. A file added to the sample folder needs a row here.
  EXPECT_EQ(table.size(), std::size(cases));
  for (const auto& c : cases) {
    auto served = webview::serve_asset(table, c.path);
    ASSERT_EQ(served.status, 200) << c.path;
    EXPECT_EQ(served.mime, c.mime) << c.path;
    // Drops the leading slash, "/js/app.js" becoming "js/app.js"; an absolute path would replace
    // SAMPLE_DIR when joined to it.
    EXPECT_EQ(served.body, source_file(std::string(c.path).substr(1))) << c.path;
  }
  // openssl dgst -sha256 -binary js/app.js | base64
  EXPECT_EQ(sample_script_hashes(),
            std::vector<std::string>{"ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY="});
}

// The generator also ran over test/inline: pages whose inline scripts must be allowed, beside
// external ones, commented-out ones and look-alikes that must not.
TEST(EmbeddedTable, ListsTheInlineScriptsOfEveryPage) {
  // The digest covers everything between the tags, so the first line break and the indentation
  // count too. A change of one space in the page has to be repeated here.
  const std::string starter =
      "\n"
      "        {\n"
      "          const element = document.currentScript.parentElement;\n"
      "          import(\"./start.js\").then((m) => m.start(element));\n"
      "        }\n"
      "      ";
  const std::vector<std::string> expected = {
      // index.html, in document order: the starter, a script with a ">" inside a quoted
      // attribute and "data-src" (not "src"), an upper-case tag, an empty one. Not: the two
      // scripts with src, the commented-out one, <scripts>.
      digest_of(starter),
      digest_of("quoted()"),
      digest_of("upper()"),
      digest_of(""),
      // pages/crlf.html: line ends arrive at the policy check as "\n" (CR LF and a lone CR).
      digest_of("\none();\ntwo();\n"),
      // start.js, the only script file.
      digest_of("export function start() {}\n"),
  };
  // Compares order and number as well as content, so an extra digest for a look-alike fails just
  // as a missing one does.
  EXPECT_EQ(inline_sample_script_hashes(), expected);
  EXPECT_EQ(inline_sample().size(), 3u);
}

TEST(Policy, ListsTheScriptDigestsAndLoopbackOnlyWhenAsked) {
  // `styles` ends inside connect-src, so `loopback`, which starts with a space, adds sources to
  // that directive. `end` starts with the ";" that closes it, which fixes the order in which the
  // three are joined.
  const std::string styles =
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'; "
      "media-src 'self' data: blob:; connect-src 'self' https: wss:";
  const std::string loopback =
      " http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:*";
  const std::string end = "; base-uri 'none'; form-action 'none'";
  struct Case {
    std::vector<std::string> hashes;
    bool loopback;
    std::string expected;
  };
  const Case cases[] = {
      {{"AAA=", "BBB="}, false,
       "default-src 'none'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='" + styles + end},
      {{}, false, "default-src 'none'; script-src 'self'" + styles + end},
      {{"AAA="}, true, "default-src 'none'; script-src 'self' 'sha256-AAA='" + styles + loopback + end},
  };
  for (const Case& c : cases)
    EXPECT_EQ(webview::content_security_policy(c.hashes, c.loopback), c.expected) << c.loopback;
}

}  // namespace
