/*
 * Checks link previews from the smallest step up: decoding character references, picking title,
 * description and picture out of a page, cleaning text, building and reading the JSON object, and
 * telling public IP addresses from the rest. The later tests run fetch_preview end to end against
 * HTTPS stubs on loopback. There the fixture's transport overrides supply the trusted CA, pin the
 * host name to the stub and allow its one loopback address and port; tests that swap the overrides
 * depend on the fixture to clear them at the end. Table-driven tests label a failure with the
 * case's name or input, so those labels should stay distinct.
 */
#include "core/client/previews/previews.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/api.h"
#include "tests/support/error_of.h"
#include "tests/support/https_stub.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace corvane::client::previews {
namespace {

using test::thrown_error;

using json::JsonValue;
using test::HttpsAnswer;
using test::repeat;

// The number of Unicode scalar values of well-formed UTF-8.
std::size_t chars_of(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them and
  // something else for a byte that starts a character. "é" is C3 A9: the first byte counts, the
  // second doesn't, which gives 1.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// ---- Character references -------------------------------------------------------------------

TEST(PreviewEntities, DecodesTheKnownReferencesAndLeavesTheRest) {
  struct Case {
    std::string input, output;
  };
  // One plus sign before the digits is accepted, in decimal and in hex, but two are not. The zero
  // code yields a real NUL byte, so its expected value is built with an explicit length; the bare
  // literal would convert to an empty string. In "&&amp;" the first "&" starts no known reference
  // and is copied, then "&amp;" is decoded from the second one.
  const std::vector<Case> cases = {
      {"&amp;&lt;&gt;&quot;&apos;&#39;", "&<>\"''"},
      {"&nbsp;x", " x"},
      {"&#65;&#x41;&#X41;&#x+41;&#+65;", "AAAAA"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#xe9;&#XE9;", "\xC3\xA9\xC3\xA9"},
      {std::string("&#0;"), std::string("\0", 1)},
      // Decoded once: the second reference is text now.
      {"&amp;lt;", "&lt;"},
      // Twelve bytes from "&" to ";" is the most; one more and the reference stays.
      {"&#000000065;", "A"},
      {"&#0000000065;", "&#0000000065;"},
      // Unknown names, wrong case, no digits, surrogates and codes beyond Unicode.
      {"&copy;", "&copy;"},
      {"&AMP;", "&AMP;"},
      {"&#;&#x;&#+;&#x+;&#++65;", "&#;&#x;&#+;&#x+;&#++65;"},
      {"&#xD800;&#xDFFF;", "&#xD800;&#xDFFF;"},
      {"&#x110000;&#xFFFFFFFF;", "&#x110000;&#xFFFFFFFF;"},
      {"&#65a;&#x4G;", "&#65a;&#x4G;"},
      // No ";" in reach: the "&" is text, and copying goes on right after it.
      {"&amp", "&amp"},
      {"a & b; c", "a & b; c"},
      {"&&amp;", "&&"},
      {"&x&amp;", "&x&"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_entities(c.input), c.output) << c.input;
}

// ---- Reading a page ------------------------------------------------------------------------

TEST(PreviewPage, PicksTitleDescriptionAndPictureByKeyOrder) {
  struct Case {
    std::string name, page;
    // Title, description and picture, in that order. A missing text is an empty string, while a
    // missing picture is nullopt.
    PageReading reading;
  };
  // The pictures in this table are already absolute, so the page address has no influence here;
  // resolving against it has its own test below.
  const std::string page_url = "https://h.example/a/b.html";
  // A key's value is judged blank after decoding and trimming, so "  &nbsp; " loses to the next
  // key in line. Decoding twice turns the picture's "&amp;lt;" into "&lt;" and then "<", while the
  // title stops after the first round. The tag with the unclosed quote still ends at its first
  // ">", which is why the description after it is found; a tag with no ">" at all takes its own
  // title with it, but keeps what was read before.
  const std::vector<Case> cases = {
      {"open graph",
       R"(<meta property="og:title" content="T"><meta property="og:description" content="D">)"
       R"(<meta property="og:image" content="https://c.example/p.png">)",
       {"T", "D", "https://c.example/p.png"}},
      {"twitter keys when there is no open graph",
       R"(<meta name="twitter:title" content="T2"><meta name="twitter:description" content="D2">)"
       R"(<meta name="twitter:image" content="https://c.example/t.png">)",
       {"T2", "D2", "https://c.example/t.png"}},
      {"key order wins over document order",
       R"(<meta name="twitter:title" content="later key"><meta property="og:title" content="T">)"
       R"(<meta name="description" content="plain"><meta name="twitter:description" content="D">)"
       R"(<meta property="og:image" content="https://c.example/o.png">)"
       R"(<meta property="og:image:secure_url" content="https://c.example/s.png">)",
       {"T", "D", "https://c.example/s.png"}},
      {"a blank og:title gives way to twitter:title",
       R"(<meta property="og:title" content="  &nbsp; "><meta name="twitter:title" content="T2">)"
       "<title>element</title>",
       {"T2", "", std::nullopt}},
      {"the title element when no key has one",
       R"(<meta property="og:title" content=" "><TITLE lang="en"> A &amp; B </Title>)",
       {"A & B", "", std::nullopt}},
      {"a title element without its end gives nothing", "<title>open", {"", "", std::nullopt}},
      {"the first of several records with the key",
       R"(<meta property="og:title" content="one">)"
       R"(<meta property="og:title" content="two">)",
       {"one", "", std::nullopt}},
      {"upper-case tags and names keep the content's case",
       "<META PROPERTY=OG:TITLE CONTENT=\"Keeps Case\">",
       {"Keeps Case", "", std::nullopt}},
      {"content before the key, single quotes, unquoted values",
       "<meta content='Quoted \"x\"' property='og:title'><meta name=description content=Plain>",
       {"Quoted \"x\"", "Plain", std::nullopt}},
      {"separators, stray = and a name without a value",
       "<meta/ = property = \"og:title\"/content=\"x\"\tnoscript/>",
       {"x", "", std::nullopt}},
      {"the first of name and property is the key",
       R"(<meta name="og:title" property="twitter:title" content="T">)"
       R"(<meta name="twitter:title" content="T2">)",
       {"T", "", std::nullopt}},
      {"the first content attribute counts",
       R"(<meta property="og:title" content="first" content="second">)",
       {"first", "", std::nullopt}},
      {"a tag with a key and no content gives nothing",
       R"(<meta property="og:title"><meta content="lonely"><title>E</title>)",
       {"E", "", std::nullopt}},
      {"a meta tag without its > ends the scan",
       R"(<meta property="og:description" content="D"><meta property="og:title" content="T")",
       {"", "D", std::nullopt}},
      {"an unclosed quote runs to the end of the tag",
       R"(<meta property="og:title" content="T><meta property="og:description" content="D">)",
       {"T", "D", std::nullopt}},
      {"contents are entity-decoded once, pictures twice",
       R"(<meta property="og:title" content="&amp;lt;">)"
       R"(<meta property="og:image" content="https://c.example/?q=&amp;lt;">)",
       {"&lt;", "", "https://c.example/?q=<"}},
      {"trimmed of Unicode white space",
       "<meta property=\"og:title\" content=\"\xE2\x80\x83 T \n\">"
       "<meta property=\"og:image\" content=\" https://c.example/p.png\t\">",
       {"T", "", "https://c.example/p.png"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_html(c.page, page_url), c.reading) << c.name;
}

TEST(PreviewPage, MakesPictureAddressesAbsolute) {
  struct Case {
    std::string page_url, picture;
    // nullopt means the page is read as having no picture.
    std::optional<std::string> absolute;
  };
  const std::vector<Case> cases = {
      {"https://h.example/a/b.html", "https://c.example/p.png", "https://c.example/p.png"},
      {"https://h.example/a/b.html", "//c.example/p.png", "https://c.example/p.png"},
      {"https://h.example/a/b.html", "/p.png", "https://h.example/p.png"},
      {"https://h.example/a/b.html", "p.png", "https://h.example/a/p.png"},
      {"https://h.example/a/b.html", "../p.png", "https://h.example/a/../p.png"},
      {"https://h.example", "p.png", "https://h.example/p.png"},
      {"https://h.example", "/p.png", "https://h.example/p.png"},
      {"https://h.example/", "p.png", "https://h.example/p.png"},
      {"https://h.example/a/b.html", "/i?u=http://x/p.png", "https://h.example/i?u=http://x/p.png"},
      {"https://h.example/a/b.html", "http://c.example/p.png", std::nullopt},
      {"https://h.example/a/b.html", "HTTPS://c.example/p.png", std::nullopt},
      {"https://h.example/a/b.html", "data:image/png;base64,AAAA", std::nullopt},
      {"https://h.example/a/b.html", "&nbsp;", std::nullopt},
  };
  for (const Case& c : cases) {
    // The picture goes into the tag as it is, so it passes through the same decoding and trimming
    // as one on a real page.
    const std::string page =
        "<meta property=\"og:title\" content=\"T\"><meta property=\"og:image\" content=\"" +
        c.picture + "\">";
    EXPECT_EQ(parse_html(page, c.page_url).picture, c.absolute) << c.page_url << " " << c.picture;
  }
}

// ---- Cleaning text -------------------------------------------------------------------------

TEST(PreviewText, CleanTextFoldsDropsAndCuts) {
  struct Case {
    std::string input;
    // Counted in characters, not bytes.
    std::size_t max;
    std::string output;
  };
  const std::string a250 = std::string(250, 'a');
  // 250 characters but 500 bytes, so a limit applied to bytes would show up as a text that is cut
  // too short.
  const std::string e250 = repeat("\xC3\xA9", 250);  // é
  // A cut text keeps max - 1 characters and gets an ellipsis as the last one: 250 letters at a
  // limit of 200 become 199 letters and U+2026. A text of exactly 200 is left whole. The bytes C2
  // 9F are the control character U+009F, which is dropped like the ASCII controls around it.
  const std::vector<Case> cases = {
      {"a \t\n b", 200, "a b"},
      {" \xC2\xA0 lead and\xE2\x80\x83trail \r\n", 200, "lead and trail"},
      // U+200E and U+202E go, U+2014 stays.
      {"x\xE2\x80\x8Ey\xE2\x80\xAEz\xE2\x80\x94w", 200, "xyz\xE2\x80\x94w"},
      {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xE2\x80\xAA", 200, "x"},
      {"nul\x01\x1F\x7F\xC2\x9F!", 200, "nul!"},
      // Dropping comes after joining, so both spaces stay.
      {"a \x01 b", 200, "a  b"},
      {a250, 200, std::string(199, 'a') + "\xE2\x80\xA6"},
      {std::string(200, 'a'), 200, std::string(200, 'a')},
      {e250, 200, repeat("\xC3\xA9", 199) + "\xE2\x80\xA6"},
      // Dropped characters don't count towards the length.
      {repeat("b\xE2\x80\x8E", 5), 5, "bbbbb"},
      {"", 200, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_text(c.input, c.max), c.output) << c.input;
  // 199 times "é" plus the ellipsis is 200 characters, though the text takes 398 + 3 = 401 bytes.
  EXPECT_EQ(chars_of(clean_text(e250, 200)), 200u);
}

// ---- Preview objects -----------------------------------------------------------------------

JsonValue media_ref() {
  // A complete media reference, with an id of 16 bytes, a key of 16 and a hash of 32. The failure
  // cases start from it and spoil one member, so that nothing else can be the reason for the
  // error.
  JsonValue ref = JsonValue::object();
  ref.set("server", "hs.example");
  ref.set("id", JsonValue::bytes(Bytes(16, 1)));
  ref.set("key", JsonValue::bytes(Bytes(16, 2)));
  ref.set("sha256", JsonValue::bytes(Bytes(32, 3)));
  ref.set("size", 10);
  ref.set("mime", "image/png");
  return ref;
}

TEST(PreviewObject, WritesCleanedMembersOnlyWhenGiven) {
  const JsonValue full = preview_json("https://h.example/", " Title\t\tone ",
                                      "desc\xE2\x80\xAE" + std::string(500, 'd'), media_ref());
  JsonValue expected = JsonValue::object();
  expected.set("url", "https://h.example/");
  expected.set("title", "Title one");
  // The input is "desc", a direction mark and 500 letters. Without the mark that is 504
  // characters, over the description's limit of 400, so 399 stay (4 + 395) and the ellipsis makes
  // 400.
  expected.set("desc", "desc" + std::string(395, 'd') + "\xE2\x80\xA6");
  expected.set("image", media_ref());
  EXPECT_EQ(full, expected);
  // What preview_json writes must also be readable by parse_preview, with all members present as
  // here or with the url alone as below.
  EXPECT_NO_THROW(parse_preview(full));

  JsonValue bare = JsonValue::object();
  bare.set("url", "https://h.example/");
  // Empty texts and a missing picture leave their members out altogether; they aren't written as
  // "" or null.
  EXPECT_EQ(preview_json("https://h.example/", "", "", std::nullopt), bare);
  EXPECT_NO_THROW(parse_preview(bare));

  // Emptiness is judged before cleaning.
  JsonValue marks_only = bare;
  // The title passed below consists of U+200E and a control character. It isn't empty when it
  // comes in, so the member is written, and cleaning then leaves "" as its value.
  marks_only.set("title", "");
  EXPECT_EQ(preview_json("https://h.example/", "\xE2\x80\x8E\x01", "", std::nullopt), marks_only);
}

TEST(PreviewObject, ParsePreviewReportsTheFirstFailedCheck) {
  // Takes the members by value, so it can move them into the object.
  auto with = [](std::vector<std::pair<std::string, JsonValue>> members) {
    JsonValue v = JsonValue::object();
    for (auto& [k, m] : members) v.set(k, std::move(m));
    return v;
  };
  JsonValue short_id = media_ref();
  // One byte short of the 16 that media_ref() uses.
  short_id.set("id", JsonValue::bytes(Bytes(15, 1)));
  struct Case {
    std::string name;
    JsonValue value;
    std::string error;
    bool composed;
  };
  // Several cases break two members at once to pin the order of the checks: url comes before
  // title, title before desc, and desc before image. A change of that order changes the message a
  // caller sees.
  const std::vector<Case> cases = {
      {"array", JsonValue::array(), "a preview that isn't a map", false},
      {"text", JsonValue("https://h.example/"), "a preview that isn't a map", false},
      {"no url", with({{"title", "T"}}), "missing text field \"url\"", true},
      {"url not text", with({{"url", 5}, {"title", 5}}), "missing text field \"url\"", true},
      {"title not text", with({{"url", "https://x"}, {"title", 5}, {"desc", 5}}),
       "a preview's title isn't text", true},
      {"desc not text", with({{"url", "https://x"}, {"desc", JsonValue::array()}, {"image", 5}}),
       "a preview's desc isn't text", true},
      // The picture's media reference is checked by the media module's own reader.
      {"image not a media reference", with({{"url", "https://x"}, {"image", 5}}),
       "missing text field \"server\"", true},
      {"image with a short id", with({{"url", "https://x"}, {"image", short_id}}),
       "a malformed media-ref", false},
  };
  for (const Case& c : cases) {
    const Error e = thrown_error([&] { parse_preview(c.value); });
    EXPECT_EQ(e.message(), c.error) << c.name;
    EXPECT_EQ(e.is_composed(), c.composed) << c.name;
  }
  // Other members are allowed, and so is a url that isn't https (it is just never shown).
  EXPECT_NO_THROW(parse_preview(with({{"url", "http://x"}, {"extra", 1}})));
}

TEST(PreviewObject, IsHttpsPreviewNeedsAnHttpsUrlThatTheBodyHolds) {
  auto preview = [](JsonValue url) {
    JsonValue v = JsonValue::object();
    v.set("url", std::move(url));
    return v;
  };
  struct Case {
    std::string name;
    JsonValue preview;
    std::string body;
    bool shown;
  };
  // The plain http and capital scheme cases do have their url in the body, so the scheme alone
  // decides against them. An empty url is part of any text, so finding it in the body can't be
  // enough. Text or a number in place of an object or url gives false here, where parse_preview
  // would throw.
  const std::vector<Case> cases = {
      {"in the body", preview("https://h.example/a"), "see https://h.example/a!", true},
      {"not in the body", preview("https://h.example/a"), "see https://h.example/", false},
      {"plain http", preview("http://h.example/a"), "see http://h.example/a", false},
      {"capital scheme", preview("HTTPS://h.example/a"), "HTTPS://h.example/a", false},
      {"empty url", preview(""), "anything", false},
      {"url not text", preview(5), "5", false},
      {"no url", JsonValue::object(), "https://h.example/a", false},
      {"not an object", JsonValue("https://h.example/a"), "https://h.example/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_https_preview(c.preview, c.body), c.shown) << c.name;
}

TEST(PreviewObject, PreviewItemsKeepTheirIndexAndCleanTheirTexts) {
  Message message;
  // Names the first and third preview's url but not the second's, so the second is skipped while
  // the third must keep index 2, its place in message.previews.
  message.body = "look https://a.example/ and https://c.example/";
  message.previews = {
      preview_json("https://a.example/", "A", "", media_ref()),
      preview_json("https://b.example/", "B", "", std::nullopt),
      JsonValue::object(),
  };
  // Stored as received: not cleaned yet, and without a title.
  message.previews[2].set("url", "https://c.example/");
  // Set directly instead of through preview_json, which would have cleaned it. The result must
  // come out as "two lines", so preview_items can't rely on the sender having cleaned anything.
  message.previews[2].set("desc", "two\n\nlines\xE2\x80\xAE");

  JsonValue first = JsonValue::object();
  first.set("index", 0);
  first.set("url", "https://a.example/");
  first.set("title", "A");
  first.set("desc", "");
  // Items tell only whether there is a picture; the media reference itself isn't copied into them.
  first.set("image", true);
  JsonValue third = JsonValue::object();
  third.set("index", 2);
  third.set("url", "https://c.example/");
  // Unlike in a stored preview, a missing text is written as "" here, so the title and desc
  // members are present in both items.
  third.set("title", "");
  third.set("desc", "two lines");
  third.set("image", false);
  EXPECT_EQ(preview_items(message), (json::Array{first, third}));

  // The previews are still stored in the message; the deleted flag alone must hide them.
  message.deleted = true;
  EXPECT_TRUE(preview_items(message).empty());
}

// ---- The address filter ------------------------------------------------------------------

api::IpAddress address(const std::string& text) {
  // inet_pton returns 1 only for text it could read, so IPv4 is tried first and IPv6 after it. The
  // family is set only in the second case; an IPv4 address keeps the value the struct starts with.
  // A typo in a table below fails here with its text, instead of being tested as some half-filled
  // address.
  api::IpAddress ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
  ip.family = api::IpAddress::Family::v6;
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), ip.bytes.data()), 1) << text;
  return ip;
}

TEST(PreviewAddresses, OnlyPublicAddressesPass) {
  const std::vector<std::string> refused = {
      "0.0.0.0", "0.1.2.3", "10.0.0.1", "10.255.255.255", "100.64.0.1", "100.127.255.255",
      "127.0.0.1", "127.1.2.3", "169.254.169.254", "172.16.0.1", "172.31.255.255", "192.0.0.8",
      "192.0.2.1", "192.168.0.1", "192.168.255.255", "198.18.0.1", "198.19.255.255", "198.51.100.1",
      "203.0.113.1", "224.0.0.1", "239.255.255.255", "240.0.0.1", "255.255.255.255",
      // IPv6
      "::", "::1", "::127.0.0.1", "fe80::1", "febf::1", "fec0::1", "fc00::1", "fd12:3456::1",
      "ff02::1", "100::1", "2001:db8::1", "2001::1", "64:ff9b:1::1",
      // IPv6 forms of refused IPv4 addresses
      "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::ffff:169.254.169.254", "::ffff:192.168.1.1",
      "64:ff9b::10.0.0.1", "64:ff9b::127.0.0.1", "2002:7f00:1::1", "2002:c0a8:101::1"};
  const std::vector<std::string> allowed = {
      "1.1.1.1",          "8.8.8.8",         "9.255.255.255",   "11.0.0.0",     "100.63.255.255",
      "100.128.0.0",      "126.255.255.255", "128.0.0.1",       "169.253.0.1",  "169.255.0.1",
      "172.15.255.255",   "172.32.0.0",      "192.167.0.1",     "192.169.0.1",  "198.17.0.1",
      "198.20.0.1",       "223.255.255.255", "2606:4700::1111", "2a00:1450::1", "::ffff:8.8.8.8",
      "64:ff9b::8.8.8.8", "2002:808:808::1"};
  for (const auto& text : refused) EXPECT_FALSE(api::is_public_address(address(text))) << text;
  for (const auto& text : allowed) EXPECT_TRUE(api::is_public_address(address(text))) << text;
}

// ---- Fetching, end to end --------------------------------------------------------------------

constexpr const char* host = "news.example";
const std::string site = std::string("https://") + host;
const test::StubHeaders html = {{"Content-Type", "text/html; charset=utf-8"}};

// An empty argument leaves its tag out. The others are pasted in unescaped, so a test can pass
// references such as "&amp;" or raw bytes and see what the reader makes of them; a double quote
// would end the attribute early.
std::string page_with(const std::string& title, const std::string& desc, const std::string& image) {
  std::string page = "<html><head>";
  if (!title.empty()) page += "<meta property=\"og:title\" content=\"" + title + "\">";
  if (!desc.empty()) page += "<meta property=\"og:description\" content=\"" + desc + "\">";
  if (!image.empty()) page += "<meta property=\"og:image\" content=\"" + image + "\">";
  return page + "</head><body>hello</body></html>";
}

HttpsAnswer redirect_to(const std::string& location) { return {302, "", {{"Location", location}}}; }

// A web server for "news.example" on loopback, trusted through the CA override, reached
// through the connection pin and let through the address filter by the test allowance.
class PreviewFetchTest : public ::testing::Test {
 protected:
  PreviewFetchTest() : web(host) {
    // A fetch that stops reading early closes the connection under the server's feet.
    std::signal(SIGPIPE, SIG_IGN);
    // Needs the stub's port and CA file, so it can run only once web has been constructed.
    api::set_transport_overrides(overrides(true));
  }
  // The overrides outlive a single fetch, so they are cleared for the tests that follow. This body
  // runs before web and dir are destroyed, so no override is left pointing at a stub or file that
  // is gone.
  ~PreviewFetchTest() override { api::set_transport_overrides({}); }

  // With allow_loopback false the host name is still pinned to the stub and its CA still trusted,
  // so a refusal can only come from the address filter.
  api::TransportOverrides overrides(bool allow_loopback) const {
    api::TransportOverrides o{web.ca_file().string(), {web.connect_to()}, std::nullopt};
    if (allow_loopback) o.public_loopback = "127.0.0.1:" + std::to_string(web.port());
    return o;
  }

  // Trusts and pins a second server too, which the allowance doesn't name: a stand-in for a
  // host on this machine or the local network that would answer if it were reached.
  void add_server(const test::HttpsStub& other) {
    const std::filesystem::path trusted = dir / "trusted.pem";
    std::ofstream out(trusted);
    // The override takes a single CA file, so both certificates are joined in one PEM file.
    for (const auto& file : {web.ca_file(), other.ca_file()}) out << std::ifstream(file).rdbuf();
    // Writes out the buffered data before the path is handed over; the stream would otherwise hold
    // it back until the end of the function.
    out.close();
    // The allowance keeps naming web's port alone, although the other server is pinned and trusted
    // as well.
    api::TransportOverrides o = overrides(true);
    o.ca_file = trusted.string();
    o.connect_to.push_back(other.connect_to());
    api::set_transport_overrides(o);
  }

  std::string fetch_failure(const std::string& url) {
    return thrown_error([&] { fetch_preview(url); }).message();
  }

  test::TempDir dir;
  test::HttpsStub web;
};

TEST_F(PreviewFetchTest, APageWithOpenGraphGivesAPreviewWithItsPicture) {
  web.set_answer("/story", {200, page_with("Big &amp; news", " What happened ", "/pic.png"), html});
  // Not a real PNG: the declared type and the size decide whether a picture is kept, and the bytes
  // are passed on as they came.
  web.set_answer("/pic.png", {200, "\x89PNG-bytes", {{"Content-Type", "image/png"}}});

  const LinkPreview preview = fetch_preview(site + "/story");
  const std::string png = "\x89PNG-bytes";
  EXPECT_EQ(preview, (LinkPreview{site + "/story", "Big & news", "What happened",
                                  PreviewPicture{"image/png", Bytes(png.begin(), png.end())}}));

  const auto seen = web.requests();
  // ASSERT stops the test here, since the lines below index both requests. The page comes first
  // because the picture's address is read from it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/story");
  EXPECT_EQ(seen[0].header("User-Agent"), "Corvane link preview");
  EXPECT_EQ(seen[0].header("Accept"), "text/html,application/xhtml+xml");
  EXPECT_EQ(seen[1].target, "/pic.png");
  EXPECT_EQ(seen[1].header("User-Agent"), "Corvane link preview");
  EXPECT_EQ(seen[1].header("Accept"), "image/png,image/jpeg,image/webp,image/gif");
}

TEST_F(PreviewFetchTest, OnlyHtmlAndXhtmlAreWebPages) {
  struct Case {
    test::StubHeaders headers;
    bool page;
  };
  // The type is compared without regard to case and only up to the ";". In the last case that
  // leaves "text/html " with a space at its end, which no longer matches.
  const std::vector<Case> cases = {
      {{{"Content-Type", "text/html"}}, true},
      {{{"Content-Type", "Text/HTML"}}, true},
      {{{"Content-Type", "text/html;charset=utf-8"}}, true},
      {{{"Content-Type", "application/xhtml+xml"}}, true},
      {{}, false},  // counts as text/plain
      {{{"Content-Type", "text/plain"}}, false},
      {{{"Content-Type", "application/json"}}, false},
      {{{"Content-Type", "text/html ; charset=utf-8"}}, false},
  };
  for (const Case& c : cases) {
    const std::string label = c.headers.empty() ? "(none)" : c.headers[0].second;
    // The page has a title in each round, so the content type alone decides the outcome.
    web.set_answer("/p", {200, page_with("T", "", ""), c.headers});
    if (c.page) {
      EXPECT_EQ(fetch_preview(site + "/p").title, "T") << label;
    } else {
      EXPECT_EQ(fetch_failure(site + "/p"), "the link isn't a web page") << label;
    }
  }
}

TEST_F(PreviewFetchTest, RefusesLinksThatArentHttps) {
  for (const std::string url : {"http://news.example/", "HTTPS://news.example/", "https:/x", ""}) {
    const Error e = thrown_error([&] { fetch_preview(url); });
    EXPECT_EQ(e.message(), "only https links get previews") << url;
    EXPECT_FALSE(e.is_composed()) << url;
  }
  // The refusal has to come before the network is used, so the stub must not have been asked at
  // all.
  EXPECT_TRUE(web.requests().empty());
}

TEST_F(PreviewFetchTest, APageNeedsATitleOrADescription) {
  web.set_answer("/none", {200, "<html><body>nothing to say</body></html>", html});
  EXPECT_EQ(fetch_failure(site + "/none"), "the page has no title");

  // A description is enough by itself: the preview succeeds with an empty title.
  web.set_answer("/desc", {200, page_with("", "Only this", ""), html});
  const LinkPreview preview = fetch_preview(site + "/desc");
  EXPECT_EQ(preview.title, "");
  EXPECT_EQ(preview.desc, "Only this");
}

TEST_F(PreviewFetchTest, ErrorStatusesAreFetchErrors) {
  // The body is a page that would give a preview, so the status must be what turns it away.
  web.set_answer("/gone", {410, page_with("T", "", ""), html});
  const Error e = thrown_error([&] { fetch_preview(site + "/gone"); });
  EXPECT_EQ(e.message(), "couldn't fetch the link: the server answered 410");
  EXPECT_TRUE(e.is_composed());
  // No answer was set for this path, so the 404 comes from the stub itself.
  EXPECT_EQ(fetch_failure(site + "/missing"), "couldn't fetch the link: the server answered 404");
}

TEST_F(PreviewFetchTest, FollowsUpToFourRedirectsEachToHttps) {
  // Relative, absolute-path and absolute Locations, four hops in all.
  web.set_answer("/r1", redirect_to("r2"));
  web.set_answer("/r2", redirect_to("/r3"));
  web.set_answer("/r3", redirect_to(site + "/r4"));
  // The last hop uses 301 where the others use 302, so both codes have to be followed.
  web.set_answer("/r4", {301, "", {{"Location", "/end"}}});
  web.set_answer("/end", {200, page_with("Arrived", "", ""), html});
  const LinkPreview preview = fetch_preview(site + "/r1");
  // The preview keeps the link that was asked for, not the address where the redirects ended.
  EXPECT_EQ(preview.url, site + "/r1");
  EXPECT_EQ(preview.title, "Arrived");
  // Four redirects and the final page make five requests.
  EXPECT_EQ(web.requests().size(), 5u);

  // One more hop in front of the same route: "/r0" leads through r1, r2, r3 and r4 to "/end",
  // which takes five redirects, one over the limit.
  web.set_answer("/r0", redirect_to("/r1"));
  EXPECT_EQ(fetch_failure(site + "/r0"), "couldn't fetch the link: more than 4 redirects");

  // The name is the allowed server's own, so the scheme of the new address is the reason for the
  // refusal. The rule holds for each hop, not just for the first link.
  web.set_answer("/plain", redirect_to("http://news.example/end"));
  EXPECT_EQ(fetch_failure(site + "/plain"),
            "couldn't fetch the link: a redirect to a link that isn't https");
}

TEST_F(PreviewFetchTest, ReadsOnlyTheFirst512KiBOfAPage) {
  // A 600 KiB page whose og:description would win, but whose ">" is the first byte past the
  // cut; the plain description well inside the cut is what is left.
  std::string page = page_with("Long", "", "") + R"(<meta name="description" content="inside">)";
  const std::string cut_tag = R"(<meta property="og:description" content="cut">)";
  // The padding makes the page end exactly one byte past the limit, so the cut takes away just the
  // tag's ">". A meta tag without its ">" ends the scan and gives nothing.
  page += std::string(max_page_bytes + 1 - cut_tag.size() - page.size(), ' ') + cut_tag;
  ASSERT_EQ(page.size(), max_page_bytes + 1);
  // The page has to be shorter than 600 KiB at this point, since the subtraction is unsigned and
  // would wrap. From 524289 bytes it adds 90111 to reach 614400.
  page += std::string(600 * 1024 - page.size(), 'x');
  web.set_answer("/long", {200, page, html});
  const LinkPreview preview = fetch_preview(site + "/long");
  EXPECT_EQ(preview.title, "Long");
  EXPECT_EQ(preview.desc, "inside");
}

TEST_F(PreviewFetchTest, EachIllFormedSequenceBecomesOneReplacementCharacter) {
  // A lone 0xFF; a lead byte cut short by "("; a valid euro sign; a surrogate's encoding,
  // whose second byte a lead of 0xED can't take; an overlong "/"; a four-byte lead with two
  // of its three continuation bytes.
  const std::string title = "A\xFF\xC3(B\xE2\x82\xACz\xED\xA0\x80\xC0\xAF\xF0\x9F\x98";
  web.set_answer("/bytes", {200, page_with(title, "", ""), html});
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // After the "A", 0xFF and the cut-short 0xC3 give one mark each, and the "(" survives. After the
  // "z" there are six: three for the surrogate's ED A0 80, two for the overlong C0 AF, and a
  // single one for F0 9F 98, which is a valid beginning that merely stops too soon.
  EXPECT_EQ(fetch_preview(site + "/bytes").title,
            "A" + r + r + "(B\xE2\x82\xACz" + r + r + r + r + r + r);
}

TEST_F(PreviewFetchTest, KeepsOnlyPicturesOfTheKnownTypesAndSizes) {
  struct Case {
    std::string name;
    HttpsAnswer answer;
    bool kept;
  };
  // The type is compared without case and parameters, as for pages. The size limit is inclusive:
  // max_picture_bytes is kept and one byte more is not. An empty body is refused even with a good
  // type, and an error status even with a good type and body.
  const std::vector<Case> cases = {
      {"jpeg", {200, "jpg", {{"Content-Type", "IMAGE/JPEG"}}}, true},
      {"webp with parameters", {200, "webp", {{"Content-Type", "image/webp; q=1"}}}, true},
      {"gif", {200, "gif", {{"Content-Type", "image/gif"}}}, true},
      {"the largest",
       {200, std::string(max_picture_bytes, 'p'), {{"Content-Type", "image/png"}}},
       true},
      {"svg", {200, "<svg/>", {{"Content-Type", "image/svg+xml"}}}, false},
      {"no type", {200, "png", {}}, false},
      {"empty", {200, "", {{"Content-Type", "image/png"}}}, false},
      {"one byte too many",
       {200, std::string(max_picture_bytes + 1, 'p'), {{"Content-Type", "image/png"}}},
       false},
      {"an error status", {404, "png", {{"Content-Type", "image/png"}}}, false},
  };
  // "pic" is relative to "/story", so the picture is fetched from "/pic", whose answer changes in
  // each round.
  web.set_answer("/story", {200, page_with("T", "", "pic"), html});
  for (const Case& c : cases) {
    web.set_answer("/pic", c.answer);
    const LinkPreview preview = fetch_preview(site + "/story");
    // A picture that can't be used costs only the picture; the rest of the preview must still come
    // through.
    EXPECT_EQ(preview.title, "T") << c.name;
    EXPECT_EQ(preview.image.has_value(), c.kept) << c.name;
    // EXPECT goes on after a failure, so the picture is tested again before it is dereferenced.
    if (c.kept && preview.image) {
      EXPECT_EQ(preview.image->data, Bytes(c.answer.body.begin(), c.answer.body.end())) << c.name;
    }
  }
}

// ---- Fetching never reaches private addresses ------------------------------------------------

TEST_F(PreviewFetchTest, LinksToPrivateAddressesAreRefusedBeforeConnecting) {
  for (const std::string url : {"https://10.0.0.1/", "https://169.254.169.254/latest/meta-data",
                                "https://192.168.1.1:8443/", "https://[::1]/", "https://[fe80::1]/",
                                "https://[::ffff:127.0.0.1]/"}) {
    const std::string failure = fetch_failure(url);
    // Only the beginning and end are compared, so the loop doesn't depend on how an address is
    // spelled in the message; the check after the loop pins the full text for one of them.
    EXPECT_TRUE(failure.starts_with("couldn't fetch the link: won't connect to ") &&
                failure.ends_with(", which isn't a public address"))
        << url << ": " << failure;
  }
  EXPECT_EQ(fetch_failure("https://10.0.0.1/"),
            "couldn't fetch the link: won't connect to 10.0.0.1, which isn't a public address");
}

TEST_F(PreviewFetchTest, ANamePinnedToLoopbackNeedsTheTestAllowance) {
  web.set_answer("/story", {200, page_with("T", "", ""), html});
  api::set_transport_overrides(overrides(false));
  EXPECT_EQ(fetch_failure(site + "/story"),
            "couldn't fetch the link: won't connect to 127.0.0.1, which isn't a public address");

  // The allowance lets exactly one address and port through, and only a loopback one.
  api::TransportOverrides other_port = overrides(false);
  // Picks the port below the stub's own, or 2 when that is 1, so the result is never 0 and never
  // the real port.
  other_port.public_loopback = "127.0.0.1:" + std::to_string(web.port() == 1 ? 2 : web.port() - 1);
  api::set_transport_overrides(other_port);
  EXPECT_EQ(fetch_failure(site + "/story"),
            "couldn't fetch the link: won't connect to 127.0.0.1, which isn't a public address");
  api::TransportOverrides private_one = overrides(false);
  // 443 is the default port for https, so this entry matches the link's address and port exactly.
  // The refusal must therefore come from the address not being loopback.
  private_one.public_loopback = "10.0.0.1:443";
  api::set_transport_overrides(private_one);
  EXPECT_EQ(fetch_failure("https://10.0.0.1/"),
            "couldn't fetch the link: won't connect to 10.0.0.1, which isn't a public address");
  EXPECT_TRUE(web.requests().empty());

  // The counterpart to the refusals above: with the allowance back, the same link gives its
  // preview, so nothing else in the setup was in the way.
  api::set_transport_overrides(overrides(true));
  EXPECT_EQ(fetch_preview(site + "/story").title, "T");
}

TEST_F(PreviewFetchTest, ARedirectToAPrivateAddressIsRefused) {
  test::HttpsStub inside("intranet.example");
  add_server(inside);
  // A complete page, so a fetch that did reach this server would succeed and the failure checks
  // below would notice.
  inside.set_answer("/admin", {200, page_with("secret", "", ""), html});
  // Three literal addresses and one name. The name is pinned to loopback on a port the allowance
  // doesn't cover, so it has to be refused by the address it leads to.
  for (const std::string target : {"https://10.0.0.1/admin", "https://169.254.169.254/",
                                   "https://[fc00::1]/x", "https://intranet.example/admin"}) {
    web.set_answer("/go", redirect_to(target));
    const std::string failure = fetch_failure(site + "/go");
    EXPECT_TRUE(failure.starts_with("couldn't fetch the link: won't connect to ") &&
                failure.ends_with(", which isn't a public address"))
        << target << ": " << failure;
  }
  // Each redirect was one request to the allowed server; nothing else was reached.
  EXPECT_EQ(web.requests().size(), 4u);
  EXPECT_TRUE(inside.requests().empty());
}

TEST_F(PreviewFetchTest, APictureOnAPrivateAddressIsLeftOut) {
  // A second server that would answer with a good picture, pinned to loopback but not let
  // through: the page's server is the only one the allowance names.
  test::HttpsStub images("img.example");
  add_server(images);
  const std::string png = "\x89PNG-bytes";
  images.set_answer("/p.png", {200, png, {{"Content-Type", "image/png"}}});
  web.set_answer("/p.png", {200, png, {{"Content-Type", "image/png"}}});

  struct Case {
    std::string name, picture;
  };
  // Three routes to a forbidden picture: straight by address, by a name, and through a redirect
  // from the allowed server. The last one shows that the filter also applies to later hops of a
  // picture fetch.
  const std::vector<Case> cases = {
      {"a private address", "https://192.168.1.1/p.png"},
      {"a name that resolves to loopback", "https://img.example/p.png"},
      {"a redirect to one", "/to-images"},
  };
  web.set_answer("/to-images", redirect_to("https://img.example/p.png"));
  for (const Case& c : cases) {
    web.set_answer("/story", {200, page_with("T", "D", c.picture), html});
    // Compares the whole preview: the texts are intact, the picture is simply absent, and no error
    // reaches the caller.
    EXPECT_EQ(fetch_preview(site + "/story"),
              (LinkPreview{site + "/story", "T", "D", std::nullopt}))
        << c.name;
  }
  EXPECT_TRUE(images.requests().empty());

  // The same picture from the allowed server is kept.
  web.set_answer("/story", {200, page_with("T", "D", "/p.png"), html});
  EXPECT_TRUE(fetch_preview(site + "/story").image);
}

}  // namespace
}  // namespace corvane::client::previews
