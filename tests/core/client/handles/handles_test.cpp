/*
 * Checks how a domain name is tied to an account as its handle, from the text typed in to the
 * verdict. The pure steps come first: normalising a domain, parsing TXT texts, taking the host
 * from a link and writing hex. check_handle then runs against local web and DNS servers: it asks
 * the well-known HTTPS document first and turns to the TXT record only when that gives no usable
 * answer, putting both failures into one problem text. The server tests redirect process-wide
 * transport and DNS settings, which their fixtures must put back. The last tests cover the TXT
 * lookup by itself.
 */
#include "core/client/handles/handles.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/api/api.h"
#include "core/client/mod.h"
#include "tests/support/dns_stub.h"
#include "tests/support/https_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace corvane::client::handles {
namespace {

using Texts = std::vector<std::string>;
using test::repeat;

// A domain of exactly `size` bytes made of 63-byte labels and a shorter last one.
std::string domain_of(std::size_t size) {
  // For 253 the loop adds three pieces of 64 bytes, 192 in all, and the last label gets the other
  // 61. For 254 it gets 62, so no label is over 63 and only the total length can make that name
  // fail.
  std::string out;
  while (size - out.size() > 64) out += repeat("a", 63) + ".";
  out += repeat("b", size - out.size());
  return out;
}

// ---- Normalising and the domain rule --------------------------------------------------------

TEST(HandleDomain, NormalisesThenAppliesTheRule) {
  struct Case {
    std::string input, normalised;
    bool usable;
  };
  // Normalising trims white space, then leading "@" and trailing dots, then lowers ASCII letters;
  // it refuses nothing, and bad names pass through for the rule to reject. The rule wants at least
  // two labels of 1 to 63 bytes, made of letters, digits and inner hyphens, and at most 253 bytes
  // in total.
  const std::vector<Case> cases = {
      {"alice.example", "alice.example", true},
      {"@Alice.Example.", "alice.example", true},
      {"@@bob.EXAMPLE...", "bob.example", true},
      {" \t\u00a0@carol.example.\u2003\n", "carol.example", true},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", true},
      {"a-b.c0.example", "a-b.c0.example", true},
      // The "@" is only removed once the white space is gone, not inside it.
      {"@ alice.example", " alice.example", false},
      {"example", "example", false},
      {"", "", false},
      {"@.", "", false},
      {"a..example", "a..example", false},
      {".a.example", ".a.example", false},
      {"-a.example", "-a.example", false},
      {"a-.example", "a-.example", false},
      {"a_b.example", "a_b.example", false},
      {"alice.example/x", "alice.example/x", false},
      // Only ASCII letters are lowered; anything else stays and fails the rule.
      {"B\u00c4r.example", "b\u00c4r.example", false},
      {"b\u00e4r.example", "b\u00e4r.example", false},
      {repeat("a", 63) + ".example", repeat("a", 63) + ".example", true},
      {repeat("a", 64) + ".example", repeat("a", 64) + ".example", false},
      {domain_of(253), domain_of(253), true},
      {domain_of(254), domain_of(254), false},
  };
  for (const Case& c : cases) {
    const std::string normalised = normalize_domain(c.input);
    EXPECT_EQ(normalised, c.normalised) << "input " << c.input;
    EXPECT_EQ(is_handle_domain(normalised), c.usable) << "input " << c.input;
  }
  // Guards the two length cases above: if domain_of were off by one, they would no longer sit on
  // either side of the limit.
  ASSERT_EQ(domain_of(253).size(), 253u);
  // The rule itself takes no upper case: that is the normaliser's job.
  EXPECT_FALSE(is_handle_domain("Alice.example"));
}

// ---- The TXT parser -----------------------------------------------------------------------

TEST(HandleTxt, ParsesTheFirstIdAndChecksTheRest) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    const char* name;
    Texts texts;
    // Set when the texts parse; otherwise `error` holds the expected message.
    std::optional<Pair> result;
    std::string error;
  };
  const std::string none = "it has no DNS record with an id";
  const std::string needs = "its DNS record needs both id and home";
  const std::string disagree = "its DNS records disagree";
  const Pair ok{"qd:abc", "https://hs.example"};
  // A text is split at white space and each token at its first "=", with a later token replacing
  // an earlier one of the same key. A text whose id ends up missing or empty is skipped, even if
  // it has a home. One with an id must start with "qd:" and have a home, and must match the record
  // accepted before it. In the last case the second text already disagrees, so "id=bad" is not
  // reached and the error isn't the one about needing both.
  const std::vector<Case> cases = {
      {"plain", {"id=qd:abc home=https://hs.example"}, ok, ""},
      {"other tokens", {"v=1 flag id=qd:abc x= home=https://hs.example =y"}, ok, ""},
      {"any white space", {"\tid=qd:abc\u00a0\u00a0home=https://hs.example\n"}, ok, ""},
      {"later token wins", {"id=qd:old home=h id=qd:abc home=https://hs.example"}, ok, ""},
      {"value keeps its '='",
       {"id=qd:abc home=https://hs.example/?a=b"},
       Pair{"qd:abc", "https://hs.example/?a=b"},
       ""},
      {"home-only text ignored",
       {"home=https://elsewhere", "id=qd:abc home=https://hs.example"},
       ok,
       ""},
      {"unrelated text ignored", {"v=spf1 -all", "id=qd:abc home=https://hs.example"}, ok, ""},
      {"same twice",
       {"id=qd:abc home=https://hs.example", "home=https://hs.example id=qd:abc"},
       ok,
       ""},
      {"empty list", {}, std::nullopt, none},
      {"only a home", {"home=https://hs.example"}, std::nullopt, none},
      {"empty id ignored", {"id= home=https://hs.example"}, std::nullopt, none},
      {"emptied by a later id", {"id=qd:abc id= home=h"}, std::nullopt, none},
      {"keys are case-sensitive", {"ID=qd:abc HOME=h"}, std::nullopt, none},
      {"id without home", {"id=qd:abc"}, std::nullopt, needs},
      {"empty home", {"id=qd:abc home="}, std::nullopt, needs},
      {"no qd: prefix", {"id=abc home=h"}, std::nullopt, needs},
      {"id too short", {"id=qd home=h"}, std::nullopt, needs},
      {"strings run together", {"id=qd:abchome=h"}, std::nullopt, needs},
      {"bad later record", {"id=qd:abc home=h", "id=xyz home=h"}, std::nullopt, needs},
      {"different homes", {"id=qd:abc home=h1", "id=qd:abc home=h2"}, std::nullopt, disagree},
      {"different ids", {"id=qd:abc home=h", "id=qd:abd home=h"}, std::nullopt, disagree},
      {"first error ends it",
       {"id=qd:abc home=h1", "id=qd:abc home=h2", "id=bad"},
       std::nullopt,
       disagree},
  };
  for (const Case& c : cases) {
    try {
      const Pair got = parse_txt_records(c.texts);
      // Ends the test when a text parses that shouldn't, before the empty optional is dereferenced
      // below.
      ASSERT_TRUE(c.result) << c.name << ": parsed, want \"" << c.error << "\"";
      EXPECT_EQ(got, *c.result) << c.name;
    } catch (const Error& e) {
      ASSERT_FALSE(c.result) << c.name << ": failed with " << e.message();
      EXPECT_EQ(e.message(), c.error) << c.name;
      // These messages are fragments: check_handle sets them after the HTTPS note, as
      // DnsRecordOutcomes shows. The error for an unusable domain is a whole sentence and is
      // marked composed.
      EXPECT_FALSE(e.is_composed()) << c.name;
    }
  }
}

// ---- Small helpers ----------------------------------------------------------------------------

TEST(HandleHelpers, HttpsHostOfALink) {
  struct Case {
    std::string link;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"https://example.com", "example.com"},
      {"https://User:pw@Example.COM:8443/Path?q=1#f", "example.com"},
      {"https://a@b@host.example/", "host.example"},
      {"https://host.example?next=@other.example", "host.example"},
      {"https://host.example#@other.example", "host.example"},
      {"https://\u00c4\u00d6.example/", "\u00e4\u00f6.example"},
      // Browsers open "\" like "/": the host is what comes before it, never what follows an
      // "@" after it.
      {"https://shown.example\\@opened.example/", "shown.example"},
      {"https://host.example\\path", "host.example"},
      {"https://user@host.example\\x@y", "host.example"},
      {"http://example.com", std::nullopt},
      {"HTTPS://example.com", std::nullopt},
      {"Https://example.com", std::nullopt},
      {" https://example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://user@", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https://\\evil.example", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(https_host(c.link), c.host) << "link " << c.link;
  }
}

TEST(HandleHelpers, HexWritesTwoLowerCaseDigitsPerByte) {
  // 0x00, 0x01 and 0x0f show that a leading zero is kept, and the values from 0x9a up that high
  // bytes aren't sign-extended.
  const Bytes bytes = {0x00, 0x01, 0x0f, 0x10, 0x9a, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hex(bytes), "00010f109aabcdefff");
  EXPECT_EQ(hex(Bytes{}), "");
}

// ---- Against local servers ------------------------------------------------------------------

// A loopback TCP port that is bound but not listening, so every connection to it is refused.
class ClosedPort {
 public:
  // The address asks for port 0, so the system picks a free one and getsockname reads back which.
  // The socket stays open as long as the object lives, which keeps other programs from taking the
  // port and answering on it.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("closed port");
    }
    // The address holds the port in network byte order.
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

constexpr const char* domain = "alice.example";
constexpr const char* url = "https://alice.example/.well-known/quendary/handle";
constexpr const char* path = "/.well-known/quendary/handle";
// Starts with a comma because it follows directly on the note about the HTTPS failure.
constexpr const char* no_record = ", and it has no DNS record. Publish one of the two first";

// One account, a web server for "alice.example" trusted through the CA override and reached
// through the connection pin, and a DNS server that knows no names until a test adds them.
// Both process-wide overrides are cleared again after each test.
class HandleCheckTest : public ::testing::Test {
 protected:
  // The body reads addresses from `web` and `dns`, which are members and so already running by
  // then.
  HandleCheckTest() : client(test::offline_client(dir.path())), web(domain) {
    // The pin sends connections for the domain to the local server, and the CA file makes its
    // certificate acceptable. Both are needed: the URL still says alice.example on the usual port.
    api::set_transport_overrides({web.ca_file().string(), {web.connect_to()}});
    set_dns_servers(dns.server());
  }
  // Runs before the members are destroyed, so the settings stop pointing at the servers before
  // those go away.
  ~HandleCheckTest() override {
    api::set_transport_overrides({});
    set_dns_servers(std::nullopt);
  }

  void publish(std::string id, std::string home) {
    json::JsonValue document = json::JsonValue::object();
    document.set("id", std::move(id));
    document.set("home", std::move(home));
    web.set_answer(path, {200, json::to_text(document)});
  }

  std::vector<std::string> dns_asked() const { return dns.queries(); }

  // The client's constructor uses `dir`, so `dir` stays first.
  test::TempDir dir;
  Client client;
  test::HttpsStub web;
  test::DnsStub dns;
};

TEST_F(HandleCheckTest, ConfirmedByTheWellKnownDocument) {
  publish(client.id, "https://hs.example");
  const HandleCheck check = check_handle(client, " @Alice.Example. ");
  // The fields are domain, ID, home, problem and source. A handle is confirmed when there is no
  // problem; the source tells which road answered.
  EXPECT_EQ(check, (HandleCheck{domain, client.id, "https://hs.example", std::nullopt, "https"}));

  const auto requests = web.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, path);
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  // This server belongs to the handle's domain, not to the account's home, so the request must not
  // carry the account's credentials.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_TRUE(dns_asked().empty());
}

TEST_F(HandleCheckTest, AForeignIdOverHttpsPointsElsewhereWithoutAskingDns) {
  // This record names the right account, so asking DNS would change the outcome. A complete
  // document settles the check even when it names someone else.
  dns.set_records("_quendary.alice.example", {{"id=" + client.id + " home=h"}});
  publish("qd:someoneelse", "https://other.example");
  const HandleCheck check = check_handle(client, domain);
  EXPECT_EQ(check,
            (HandleCheck{domain, "qd:someoneelse", "https://other.example",
                         "alice.example points at qd:someoneelse, not at you (" + client.id + ")",
                         "https"}));
  EXPECT_TRUE(dns_asked().empty());
}

TEST_F(HandleCheckTest, EachHttpsFailureBecomesTheNoteBeforeTheDnsRecord) {
  struct Case {
    const char* name;
    test::HttpsAnswer answer;
    std::string note;
  };
  const std::string u = url;
  // Only status 200 gets its body read: the 201 case carries a complete document and is still
  // turned down. After that come valid JSON and then an object with both fields as text, each
  // failure with a note of its own.
  const std::vector<Case> cases = {
      {"404", {404, ""}, u + " answered 404"},
      {"204", {204, ""}, u + " answered 204"},
      {"201 with a document", {201, "{\"id\":\"qd:x\",\"home\":\"h\"}"}, u + " answered 201"},
      {"not JSON", {200, "<html>hello</html>"}, u + " isn't JSON"},
      {"empty body", {200, ""}, u + " isn't JSON"},
      {"no home", {200, "{\"id\":\"qd:abc\"}"}, u + " needs both id and home"},
      {"id not text", {200, "{\"id\":7,\"home\":\"h\"}"}, u + " needs both id and home"},
      {"not an object", {200, "[\"qd:abc\",\"h\"]"}, u + " needs both id and home"},
  };
  for (const Case& c : cases) {
    web.set_answer(path, c.answer);
    const HandleCheck check = check_handle(client, domain);
    // No record was set, so the second half of the problem is the same for all cases and only the
    // note varies. ID, home and source stay empty when neither road gives an answer.
    EXPECT_EQ(check,
              (HandleCheck{domain, std::nullopt, std::nullopt, c.note + no_record, std::nullopt}))
        << c.name;
  }
  // The DNS was asked once per check, for the name under "_quendary.".
  EXPECT_EQ(dns_asked(), std::vector<std::string>(cases.size(), "_quendary.alice.example"));
}

// The document must come over HTTPS: a redirect down to plain http, where anyone on the path
// could have written it, is not followed, and the check goes on to the DNS record.
TEST_F(HandleCheckTest, ARedirectToPlainHttpIsNotFollowed) {
  test::HttpStub plain;
  // Serves a document that would confirm the account, so following the redirect would show up as a
  // check without a problem.
  plain.set_handler([&](const test::StubRequest&) {
    json::JsonValue document = json::JsonValue::object();
    document.set("id", client.id);
    document.set("home", "https://hs.example");
    return test::StubResponse{200, json::to_text(document), {}, std::nullopt};
  });
  const std::string target = plain.url() + path;
  web.set_answer(path, {302, "", {{"Location", target}}});
  const HandleCheck check = check_handle(client, domain);
  EXPECT_EQ(check, (HandleCheck{domain, std::nullopt, std::nullopt,
                                "couldn't reach alice.example over HTTPS (transport: alice.example "
                                "redirected from https to plain http (" +
                                    target + "); not following it)" + no_record,
                                std::nullopt}));
  // Shows that the redirect was refused before any request went out, not after reading the answer.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(dns_asked(), std::vector<std::string>{"_quendary.alice.example"});
}

TEST_F(HandleCheckTest, ConfirmedByTheDnsRecordWhenHttpsCantBeReached) {
  const ClosedPort closed;
  // Replaces the fixture's whole set of overrides, so the CA file has to be given again. The
  // domain now leads to the closed port and the connection is refused.
  api::set_transport_overrides(
      {web.ca_file().string(), {"alice.example:443:127.0.0.1:" + std::to_string(closed.port())}});
  // The first record's two strings are joined with nothing between them; the space before "home="
  // is what keeps the ID and the home apart. The second record has no id and is ignored.
  dns.set_records("_quendary.alice.example",
                  {{"v=1 id=" + client.id, " home=https://hs.example"}, {"unrelated"}});
  const HandleCheck check = check_handle(client, domain);
  EXPECT_EQ(check, (HandleCheck{domain, client.id, "https://hs.example", std::nullopt, "dns"}));
  EXPECT_TRUE(web.requests().empty());

  // Without a DNS record the problem names the HTTPS failure with its causes.
  dns.set_records("_quendary.alice.example", {});
  const std::optional<std::string> problem = check_handle(client, domain).problem;
  ASSERT_TRUE(problem);
  const std::string start = "couldn't reach alice.example over HTTPS (transport: ";
  const std::string end = std::string(")") + no_record;
  // Checks only the two ends, because the text between them is the cause reported by the
  // transport.
  EXPECT_TRUE(problem->starts_with(start) && problem->ends_with(end)) << *problem;
}

TEST_F(HandleCheckTest, AnUntrustedCertificateIsATransportFailure) {
  publish(client.id, "https://hs.example");
  // Keeps the pin but drops the CA file: the connection reaches the right server, which has a
  // confirming document ready, and fails only on its certificate.
  api::set_transport_overrides({std::nullopt, {web.connect_to()}});
  const std::optional<std::string> problem = check_handle(client, domain).problem;
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("couldn't reach alice.example over HTTPS (transport: "))
      << *problem;
}

TEST_F(HandleCheckTest, DnsRecordOutcomes) {
  struct Case {
    const char* name;
    std::vector<test::TxtRecord> records;
    HandleCheck want;
  };
  // No document is published in this test, so the web server answers 404 and each check goes on to
  // DNS. The note appears only when the record is no use either; a record naming someone else
  // gives the plain "points at" problem and the source "dns".
  const std::string note = std::string(url) + " answered 404, and ";
  const std::vector<Case> cases = {
      {"foreign id",
       {{"id=qd:someoneelse home=https://other.example"}},
       {domain, "qd:someoneelse", "https://other.example",
        "alice.example points at qd:someoneelse, not at you (" + client.id + ")", "dns"}},
      {"records disagree",
       {{"id=" + client.id + " home=h1"}, {"id=" + client.id + " home=h2"}},
       {domain, std::nullopt, std::nullopt, note + "its DNS records disagree", std::nullopt}},
      // Two strings of one record join without a space: the home is swallowed by the id.
      {"id and home run together",
       {{"id=" + client.id, "home=https://hs.example"}},
       {domain, std::nullopt, std::nullopt, note + "its DNS record needs both id and home",
        std::nullopt}},
      {"only other texts",
       {{"v=spf1 -all"}},
       {domain, std::nullopt, std::nullopt, note + "it has no DNS record with an id",
        std::nullopt}},
  };
  for (const Case& c : cases) {
    dns.set_records("_quendary.alice.example", c.records);
    EXPECT_EQ(check_handle(client, domain), c.want) << c.name;
  }
}

// Failures of the web server or DNS come back inside a HandleCheck; only a name that breaks the
// domain rule throws. The rule is applied before anything is sent, as the empty request lists show
// at the end.
TEST_F(HandleCheckTest, AnUnusableDomainIsTheOnlyError) {
  for (const char* text : {"not a domain", "localhost", "@"}) {
    try {
      check_handle(client, text);
      ADD_FAILURE() << text << ": no error";
    } catch (const Error& e) {
      // The message quotes the normalised text, so for "@" nothing stands before " isn't".
      EXPECT_EQ(e.message(), normalize_domain(text) + " isn't a domain name a handle can use");
      EXPECT_TRUE(e.is_composed()) << text;
    }
    EXPECT_THROW(handle_records(client, text), Error) << text;
  }
  EXPECT_TRUE(web.requests().empty());
  EXPECT_TRUE(dns_asked().empty());
}

TEST_F(HandleCheckTest, HandleRecordsSaysWhatToPublish) {
  const HandleSetup setup = handle_records(client, "@Alice.Example.");
  const std::string home = client.api.server();
  EXPECT_EQ(setup.url, url);
  // The keys are in alphabetical order and there is no spacing, so the text can be compared as a
  // whole.
  EXPECT_EQ(setup.file, "{\"home\":\"" + home + "\",\"id\":\"" + client.id + "\"}");
  EXPECT_EQ(setup.txt, "_quendary.alice.example. TXT \"id=" + client.id + " home=" + home + "\"");
  EXPECT_TRUE(web.requests().empty());
  EXPECT_TRUE(dns_asked().empty());

  // What it says to publish is what the check then accepts, by either road.
  web.set_answer(path, {200, setup.file});
  EXPECT_EQ(check_handle(client, domain).problem, std::nullopt);
  // Takes the document away again; otherwise HTTPS would answer first and the record would not be
  // asked for.
  web.set_answer(path, {404, ""});
  dns.set_records("_quendary.alice.example", {{"id=" + client.id + " home=" + home}});
  const HandleCheck by_dns = check_handle(client, domain);
  EXPECT_EQ(by_dns.problem, std::nullopt);
  EXPECT_EQ(by_dns.source, "dns");
  EXPECT_EQ(by_dns.home, home);
}

// ---- The TXT lookup -------------------------------------------------------------------------

class HandleLookupTest : public ::testing::Test {
 protected:
  // Only the DNS server is replaced: lookup_txt is called directly and needs neither a client nor
  // a web server.
  HandleLookupTest() { set_dns_servers(dns.server()); }
  ~HandleLookupTest() override { set_dns_servers(std::nullopt); }
  test::DnsStub dns;
};

TEST_F(HandleLookupTest, JoinsEachRecordsStringsAndReplacesBadBytes) {
  dns.set_records("txt.example", {
                                     {"one"},
                                     {"two ", "parts", ""},
                                     {"bad \xff byte", " cut \xc3", "\xa4 char"},
                                     {"ok \xc3\xa4 \xe2\x82\xac"},
                                 });
  const Texts got = lookup_txt("TXT.example");
  // Bad bytes are replaced in each string before the strings are joined. The third record splits
  // "\xc3\xa4" across two strings, so each half becomes its own replacement character, though the
  // joined bytes would have been a valid letter. The same pair inside one string, in the last
  // record, survives.
  EXPECT_EQ(got, (Texts{"one", "two parts", "bad \ufffd byte cut \ufffd\ufffd char",
                        "ok \u00e4 \u20ac"}));
  // The name is sent as it was given, and still finds the record set in lower case.
  EXPECT_EQ(dns.queries(), Texts{"TXT.example"});
}

// Neither case returns an empty list. Within check_handle both end as "it has no DNS record",
// which differs from the parser's "it has no DNS record with an id" for texts that exist but hold
// none.
TEST_F(HandleLookupTest, AMissingNameOrNoRecordsIsAnError) {
  dns.set_records("empty.example", {});
  EXPECT_THROW(lookup_txt("missing.example"), Error);
  EXPECT_THROW(lookup_txt("empty.example"), Error);
}

}  // namespace
}  // namespace corvane::client::handles
