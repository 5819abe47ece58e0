// The account-free commands: diagnostics notes from the page, and link previews fetched from
// a loopback web server that stands in for a public one.
#include "core/app/previews.h"

#include <gtest/gtest.h>

#include <csignal>

#include "core/api/api.h"
#include "core/app/dispatch.h"
#include "core/diag.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/https_stub.h"
#include "tests/support/temp_dir.h"

namespace corvane::app {
namespace {

using test::error_of;

// Takes a string and not a single character, so that a four-byte emoji can be repeated whole.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The ring's lines without their "HH:MM:SS  " stamps.
std::vector<std::string> logged() {
  std::vector<std::string> out;
  const std::string all = diag::dump();
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    // A last line without a newline runs to the end of the dump; the position then moves past the
    // end and the loop stops.
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    // The stamp is eight characters and two spaces, ten in all. The length check keeps substr from
    // throwing on a shorter line, which is left out.
    if (line.size() >= 10) out.push_back(line.substr(10));
    at = end + 1;
  }
  return out;
}

// No value means the name belongs to someone else, which differs from a command that ran and
// answered null. The last two names show that the match is exact in case and in trailing spaces.
TEST(GlobalCommand, AnswersOnlyItsOwnNames) {
  for (const std::string name : {"me", "link_preview", "server_info", "Diag_note", "diag_note "})
    EXPECT_FALSE(global_command(name, Json::object()).has_value()) << name;
}

TEST(GlobalCommand, DiagNoteLogsAtMostThreeHundredCharacters) {
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes, one character
  struct Case {
    std::string name;
    Json args;
    std::optional<std::string> line;  // none: nothing logged
  };
  // The cut counts characters, not bytes: 301 emoji are 1,204 bytes and lose exactly one emoji,
  // never part of one. In the "ab " row the 301st character is the "c", and the space before it
  // stays.
  const std::vector<Case> cases = {
      {"a short note", {{"text", "stream closed"}}, "stream closed"},
      {"empty text", {{"text", ""}}, std::nullopt},
      {"no text", Json::object(), std::nullopt},
      {"a number", {{"text", 42}}, std::nullopt},
      {"args that aren't an object", Json::array({"text"}), std::nullopt},
      {"301 characters", {{"text", repeat("ab ", 100) + "c"}}, repeat("ab ", 100)},
      {"300 emoji are 1,200 bytes and whole", {{"text", repeat(smile, 300)}}, repeat(smile, 300)},
      {"301 emoji lose the last", {{"text", repeat(smile, 301)}}, repeat(smile, 300)},
  };
  for (const Case& c : cases) {
    // The ring outlives a single case, so without this the lines of earlier rows would be counted
    // again.
    diag::clear_for_tests();
    const std::optional<Json> answer = global_command("diag_note", c.args);
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(*answer, nullptr) << c.name;
    const std::vector<std::string> lines = logged();
    if (c.line)
      EXPECT_EQ(lines, std::vector<std::string>{*c.line}) << c.name;
    else
      EXPECT_TRUE(lines.empty()) << c.name;
  }
}

constexpr const char* host = "news.example";
const std::string site = std::string("https://") + host;
const test::StubHeaders html = {{"Content-Type", "text/html; charset=utf-8"}};

// A web server for "news.example" on loopback, trusted through the CA override and let
// through the public-address filter by the test allowance for its one port.
class LinkPreview : public ::testing::Test {
 protected:
  LinkPreview() : web(host) {
    // Writing to a connection the other side has closed raises SIGPIPE, which would end the whole
    // test program; ignored, it becomes an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);
    // The overrides need the stub's certificate file and its port, so the stub must already be
    // running; as a member it is built before this body.
    api::set_transport_overrides(
        {web.ca_file().string(), {web.connect_to()}, "127.0.0.1:" + std::to_string(web.port())});
  }
  // The overrides apply beyond this object, so they are reset here. The body runs before the stub
  // is destroyed, and later tests don't inherit the address of a server that is gone.
  ~LinkPreview() override { api::set_transport_overrides({}); }

  // An empty picture path leaves the og:image tag out entirely. The page must be set before the
  // link is fetched, as the stub answers from what it was given.
  void serve_page(const std::string& path, const std::string& picture_path) {
    std::string page =
        "<html><head><meta property=\"og:title\" content=\"The news\">"
        "<meta property=\"og:description\" content=\"What happened\">";
    if (!picture_path.empty())
      page += "<meta property=\"og:image\" content=\"" + picture_path + "\">";
    web.set_answer(path, {200, page + "</head><body></body></html>", html});
  }

  test::HttpsStub web;
};

TEST_F(LinkPreview, APreviewWithoutAPictureHasANullImage) {
  serve_page("/plain", "");
  // The image member is present and null, so a caller can read it without first testing whether
  // the key exists.
  EXPECT_EQ(link_preview({{"url", site + "/plain"}}), (Json{{"desc", "What happened"},
                                                            {"image", nullptr},
                                                            {"title", "The news"},
                                                            {"url", site + "/plain"}}));
}

TEST_F(LinkPreview, ThePictureComesAsPaddedStandardBase64) {
  // Eleven bytes: not a multiple of three, so the text ends in padding.
  const std::string png = "\x89PNG\r\n\x1A\n\xFB\xFF\xBF";
  web.set_answer("/pic.png", {200, png, {{"Content-Type", "image/png"}}});
  // The page gives the picture as a bare path, so the fetch has to complete it from the page's own
  // address.
  serve_page("/story", "/pic.png");
  // The dispatcher answers the name the same way, signed out as it is here.
  test::TempDir dir;
  AppCore core(dir.path());
  const CommandResult r = dispatch(core, "link_preview", {{"url", site + "/story"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& image = r.value()["image"];
  // The last two bytes, FF BF, become "/78=". The slash tells the standard alphabet from the URL
  // one, which has "_" there, and the single "=" fills the group of four.
  EXPECT_EQ(image, (Json{{"data", "iVBORw0KGgr7/78="}, {"mime", "image/png"}}));
  EXPECT_EQ(r.value()["title"], "The news");
}

TEST_F(LinkPreview, RefusalsReachTheCallerUnchanged) {
  // A url of the wrong type and arguments that aren't an object give the same text as a missing
  // url. The last row gets as far as the server, since no answer was set for that path.
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "missing argument \"url\""},
      {{{"url", 5}}, "missing argument \"url\""},
      {Json("https://news.example/"), "missing argument \"url\""},
      {{{"url", "http://news.example/plain"}}, "only https links get previews"},
      {{{"url", site + "/missing"}}, "couldn't fetch the link: the server answered 404"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { link_preview(c.args); }), c.error) << c.args.dump();
}

// A homeserver's names before signing up, from its server document at the address as typed;
// a cancelled look-up asks nothing.
TEST(ServerInfo, AnswersTheDocumentsNames) {
  test::HttpStub server;
  // The document is put together when the request arrives, because it contains the stub's own
  // address.
  server.set_handler([&](const test::StubRequest&) {
    test::StubResponse document;
    document.body = R"({"apis":[{"v":1,"client":")" + server.url() +
                    R"(/client/v1/"}],"name":"hs1.test","handles":"hs1.test"})";
    return document;
  });
  // The spaces and the closing slash imitate what a person might type. Both must go before the
  // well-known path is added, or the request target checked below would differ.
  const Json typed = {{"server", " " + server.url() + "/ "}};
  EXPECT_EQ(server_info(typed, nullptr), (Json{{"handles", "hs1.test"}, {"name", "hs1.test"}}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/.well-known/quendary/server");

  api::Cancel cancel;
  // Cancelled before the call starts. Together with the last count, still 1, this shows that
  // neither the cancelled look-up nor the one without a server sent a request.
  cancel.set();
  EXPECT_EQ(error_of([&] { server_info(typed, &cancel); }),
            "fetching the server document: cancelled");
  EXPECT_EQ(error_of([&] { server_info(Json::object(), nullptr); }), "missing argument \"server\"");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace corvane::app
