/*
 * Runs the API client against stub servers on this machine and checks what goes out, what comes
 * back and what is refused. Some tests judge documents and responses without a connection; others
 * go through ApiClient or straight through http_send, which returns error statuses as responses
 * and throws transport failures. A stub uses its queued answers before its handler and records the
 * requests it read, so tests queue first, call, then inspect. The clock offset and the transport
 * overrides belong to the whole process and have to be put back.
 */
#include "core/api/api.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/diag.h"
#include "core/platform/clock.h"
#include "tests/support/error_of.h"
#include "tests/support/held_answer.h"
#include "tests/support/http_stub.h"
#include "tests/support/https_stub.h"

namespace corvane::api {
namespace {

using test::thrown_error;

using test::HttpStub;
using test::StubRequest;
using test::StubResponse;

// The last request the stub read; a test that expects one fails when there is none.
StubRequest last_request(const HttpStub& stub) {
  std::vector<StubRequest> seen = stub.requests();
  if (seen.empty()) {
    // ADD_FAILURE records the failure without leaving the function, so an empty request is
    // returned and the caller's own checks can still run.
    ADD_FAILURE() << "the stub saw no request";
    return {};
  }
  return seen.back();
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

StubResponse answer(int status, std::string body) {
  StubResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// Every test that may see a clock-skew answer starts and ends with the offset at 0.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }
  void TearDown() override { platform::set_clock_offset(0); }

  // A client that already knows its base, so no server document is fetched.
  ApiClient client(std::optional<std::string> token = std::nullopt) {
    ApiClient c(stub.url(), stub.url() + "/api/");
    c.set_token(std::move(token));
    return c;
  }

  // GoogleTest builds a new fixture object for each test, so queued answers and recorded requests
  // don't carry over from one to the next.
  HttpStub stub;
};

// --- The server document ---

TEST(ApiServerDocument, ParsesOrRefuses) {
  struct Case {
    const char* name;
    const char* document;
    const char* base;   // expected base, or nullptr when an error is expected
    const char* error;  // the expected message
  };
  // The list is searched for version 1, whatever the order. An entry whose v is missing, a text or
  // negative is passed over, but once v is 1 a missing or wrongly typed client is an error, not a
  // reason to look further. A document that isn't an object gets the same message as one without
  // "apis".
  const Case cases[] = {
      {"v1 entry", R"({"apis":[{"v":1,"client":"https://q.example/api/"}]})",
       "https://q.example/api/", nullptr},
      {"v2 listed before v1",
       R"({"apis":[{"v":2,"client":"https://q.example/v2/"},)"
       R"({"v":1,"client":"https://q.example/v1/"}]})",
       "https://q.example/v1/", nullptr},
      {"entries without a usable v are skipped",
       R"({"apis":[{"client":"https://a/"},{"v":"1","client":"https://b/"},)"
       R"({"v":-1,"client":"https://c/"},{"v":1,"client":"https://d/"}]})",
       "https://d/", nullptr},
      {"no apis", R"({"handles":true})", nullptr,
       R"(the server document has no "apis"; is it a Quendary v1 server?: missing array field "apis")"},
      {"apis not an array", R"({"apis":{"v":1}})", nullptr,
       R"(the server document has no "apis"; is it a Quendary v1 server?: missing array field "apis")"},
      {"document not an object", R"([1])", nullptr,
       R"(the server document has no "apis"; is it a Quendary v1 server?: missing array field "apis")"},
      {"only v2", R"({"apis":[{"v":2,"client":"https://q.example/"}]})", nullptr,
       "this server doesn't speak Quendary wire version 1"},
      {"client missing", R"({"apis":[{"v":1}]})", nullptr, R"(missing text field "client")"},
      {"client not a text", R"({"apis":[{"v":1,"client":7}]})", nullptr,
       R"(missing text field "client")"},
      {"base without trailing slash", R"({"apis":[{"v":1,"client":"https://q.example/api"}]})",
       nullptr, R"(the server publishes a bad client API base "https://q.example/api")"},
      {"base of another scheme", R"({"apis":[{"v":1,"client":"ftp://q.example/"}]})", nullptr,
       R"(the server publishes a bad client API base "ftp://q.example/")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::JsonValue document = json::parse(std::string_view(c.document));
    if (c.base) {
      EXPECT_EQ(parse_server_document(document), c.base);
    } else {
      Error e = thrown_error([&] { parse_server_document(document); });
      EXPECT_EQ(e.message(), c.error);
      EXPECT_TRUE(e.is_composed());
      // A bad document is not an ApiError; that is kept for answers whose status refuses the
      // request.
      EXPECT_EQ(e.api_error(), nullptr);
    }
  }
}

// The token goes with every request to the base, so plain HTTP is allowed only to this machine.
TEST(ApiServerDocument, PlainHttpOnlyToLoopback) {
  struct Case {
    const char* base;
    bool accepted;
  };
  const Case cases[] = {
      {"http://localhost/", true},
      {"http://LocalHost:8080/api/", true},
      {"http://127.0.0.1/", true},
      {"http://127.200.3.4:9000/", true},
      {"http://[::1]:8080/api/", true},
      {"http://q.example/api/", false},
      {"http://", false},
      {"http://10.0.0.1/", false},
      {"http://128.0.0.1/", false},
      {"http://[::2]/", false},
      // Looks like loopback to a careless check, reaches another host.
      {"http://127.0.0.1@q.example/", false},
      {"http://localhost:80@q.example/", false},
      {"http://127.0.0.1.q.example/", false},
      {"http://localhost.q.example/", false},
      {"http://0177.0.0.1/", false},
      {"http://127.0.0.1:80x/", false},
      {"http://127.0.0.1%2eq.example/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    json::JsonValue document = json::JsonValue::object();
    json::JsonValue entry = json::JsonValue::object();
    entry.set("v", 1);
    entry.set("client", c.base);
    document.set("apis", json::Array{entry});
    if (c.accepted) {
      EXPECT_EQ(parse_server_document(document), c.base);
    } else {
      Error e = thrown_error([&] { parse_server_document(document); });
      EXPECT_EQ(e.message(), "the server publishes a client API base " + corvane::quoted(c.base) +
                                 " that isn't HTTPS");
      EXPECT_TRUE(e.is_composed());
    }
  }
}

// The server address is given with two trailing slashes and an empty base. Both slashes are
// dropped, so the well-known path is joined with exactly one, and the empty base makes the first
// base() call fetch the document.
TEST_F(ApiClientTest, DiscoveryFetchesTheDocumentOnceWithOneSlash) {
  std::string document =
      R"({"apis":[{"v":1,"client":")" + stub.url() + R"(/api/"}],"registration":"open"})";
  stub.queue(answer(200, document));
  ApiClient c(stub.url() + "//", "");
  EXPECT_EQ(c.server(), stub.url());

  EXPECT_EQ(c.base(), stub.url() + "/api/");
  // The second call has to come from the stored base: one answer was queued, and one request is
  // expected below.
  EXPECT_EQ(c.base(), stub.url() + "/api/");

  std::vector<StubRequest> seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/.well-known/quendary/server");
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_FALSE(seen[0].header("Content-Type"));
}

TEST_F(ApiClientTest, DiscoverReturnsTheWholeDocumentAndReplacesAKnownBase) {
  std::string document =
      R"({"apis":[{"v":1,"client":")" + stub.url() + R"(/v1/"}],"registration":"open"})";
  stub.queue(answer(200, document));
  ApiClient c = client();
  EXPECT_EQ(c.base(), stub.url() + "/api/");
  EXPECT_TRUE(stub.requests().empty()) << "a known base must not fetch the document";

  // discover() asks the server even though a base is known, and the /v1/ address it finds takes
  // the place of the /api/ one given at construction.
  EXPECT_EQ(c.discover(), json::parse(std::string_view(document)));
  EXPECT_EQ(c.base(), stub.url() + "/v1/");
}

TEST_F(ApiClientTest, FailedDiscoveryLeavesNoBase) {
  // One answer for each of the three base() calls below, used in this order: a refusal by status,
  // a document with a base that isn't allowed, and a usable document.
  stub.queue(answer(404, R"({"error":"not-found"})"));
  stub.queue(answer(200, R"({"apis":[{"v":1,"client":"http://q.example/"}]})"));
  stub.queue(answer(200, R"({"apis":[{"v":1,"client":")" + stub.url() + R"(/api/"}]})"));
  ApiClient c(stub.url(), "");

  Error refused = thrown_error([&] { c.base(); });
  ASSERT_NE(refused.api_error(), nullptr);
  EXPECT_EQ(refused.message(), "404 not-found");

  Error plain = thrown_error([&] { c.base(); });
  EXPECT_EQ(plain.message(),
            R"(the server publishes a client API base "http://q.example/" that isn't HTTPS)");

  // Nothing was stored by either failure, so the next use asks again.
  EXPECT_EQ(c.base(), stub.url() + "/api/");
  // Three requests prove that neither failure was remembered: a stored bad base, or a stored
  // error, would have spared one of them.
  EXPECT_EQ(stub.requests().size(), 3u);
}

// --- Requests ---

TEST_F(ApiClientTest, RequestSendsTokenThenTypeAndCanonicalBody) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<json::JsonValue> body;
    const char* method;
  };
  json::JsonValue body = json::JsonValue::object();
  // Set in the order z, a, while the expected body has a first: the canonical form sorts the
  // members and leaves out spaces, whatever the order of insertion.
  body.set("z", "last");
  body.set("a", json::Array{1, 2});
  const Case cases[] = {
      {"token and body", "tok-1", body, "POST"},
      {"body without token", std::nullopt, body, "POST"},
      {"token without body", "tok-2", std::nullopt, "GET"},
      {"neither", std::nullopt, std::nullopt, "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub.queue(answer(200, R"({"ok":true})"));
    ApiClient api = client(c.token);
    json::JsonValue result =
        c.body ? api.request(c.method, "inbox/ack", *c.body) : api.request(c.method, "inbox/ack");
    EXPECT_EQ(result, json::parse(std::string_view(R"({"ok":true})")));

    StubRequest seen = last_request(stub);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/api/inbox/ack");
    auto auth = seen.header_index("Authorization");
    auto type = seen.header_index("Content-Type");
    EXPECT_EQ(auth.has_value(), c.token.has_value());
    // The EXPECT above doesn't stop the test, so the index is checked again before it is used;
    // without that a missing header would dereference an empty optional.
    if (c.token && auth) {
      EXPECT_EQ(seen.headers[*auth].second, "Bearer " + *c.token);
    }
    EXPECT_EQ(type.has_value(), c.body.has_value());
    if (c.body && type) {
      EXPECT_EQ(seen.headers[*type].second, "application/quendary+json");
      EXPECT_EQ(seen.body, R"({"a":[1,2],"z":"last"})");
    } else {
      EXPECT_EQ(seen.body, "");
    }
    if (auth && type) {
      // The order of the two headers is part of what is checked: token first here, type first for
      // post_bytes in the next test.
      EXPECT_LT(*auth, *type);
    }
  }
}

TEST_F(ApiClientTest, PostBytesSendsTypeThenTokenAndTheExactBytes) {
  stub.queue(answer(200, R"({"id":"m1"})"));
  // A zero byte, a byte that isn't valid UTF-8 and a CR LF pair: the body has to be sent by its
  // length, not cut at the zero and not converted as text.
  const Bytes media = {0x89, 'P', 'N', 'G', 0x00, 0xff, 0x0d, 0x0a};
  json::JsonValue result = client("tok").post_bytes("media/upload", "image/png", media);
  EXPECT_EQ(result, json::parse(std::string_view(R"({"id":"m1"})")));

  StubRequest seen = last_request(stub);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/media/upload");
  EXPECT_EQ(bytes_of(seen.body), media);
  auto type = seen.header_index("Content-Type");
  auto auth = seen.header_index("Authorization");
  ASSERT_TRUE(type && auth);
  EXPECT_EQ(seen.headers[*type].second, "image/png");
  EXPECT_EQ(seen.headers[*auth].second, "Bearer tok");
  EXPECT_LT(*type, *auth);
}

TEST_F(ApiClientTest, GetBytesReturnsTheBodyAsItIs) {
  // The explicit length is needed because the text begins with a zero byte, where a plain C string
  // would end.
  const std::string media("\x00\x01not json\xff", 12);
  stub.queue(answer(200, media));
  EXPECT_EQ(text_of(client("tok").get_bytes("media/a/b")), media);
  StubRequest seen = last_request(stub);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/media/a/b");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
}

// A base given at construction (from a stored profile, say) was never read from a server
// document; it is checked before the token is sent. 0.0.0.0 never leaves this machine, so a
// broken check can't send anything out.
TEST_F(ApiClientTest, TokenIsNotSentToAPlainHttpBase) {
  std::string base = "http://0.0.0.0:" + std::to_string(stub.port()) + "/api/";
  ApiClient api(stub.url(), base);
  api.set_token("tok");
  const Bytes media = {1, 2, 3};
  // The ways to send something, with and without a body. The check has to come before the
  // connection in each of them, which the stub's empty request list confirms at the end.
  const std::function<void()> calls[] = {
      [&] { api.request("GET", "inbox"); },
      [&] { api.request("POST", "send", json::JsonValue::object()); },
      [&] { api.post_bytes("media/upload", "image/png", media); },
      [&] { api.get_bytes("media/a/b"); },
  };
  for (const auto& call : calls) {
    Error e = thrown_error(call);
    EXPECT_EQ(e.message(), "the client API base " + corvane::quoted(base) +
                               " isn't HTTPS, so the session token can't be sent to it");
    EXPECT_TRUE(e.is_composed());
  }
  EXPECT_TRUE(stub.requests().empty());
}

// --- Answers ---

TEST_F(ApiClientTest, ReadResponseJudgesEveryStatus) {
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* body;
    const char* value;  // the expected JSON answer, or nullptr for an ApiError
    ApiError refusal;
  };
  // An empty 2xx body reads as an empty object, so callers needn't treat 204 apart. Outside 2xx
  // the result is an ApiError: the code comes from a text member "error" and is "unknown" when the
  // body isn't JSON, isn't an object or has another kind of value there. A missing or wrongly
  // typed msg becomes empty.
  const Case cases[] = {
      {"200 empty", 200, "", "{}", {}},
      {"204 empty", 204, "", "{}", {}},
      {"299 JSON", 299, R"({"a":[1]})", R"({"a":[1]})", {}},
      {"500 HTML", 500, "<html>oops</html>", nullptr, {500, "unknown", ""}},
      {"502 empty", 502, "", nullptr, {502, "unknown", ""}},
      {"302 not followed", 302, "", nullptr, {302, "unknown", ""}},
      {"409 code only", 409, R"({"error":"stale-epoch"})", nullptr, {409, "stale-epoch", ""}},
      {"400 code and msg", 400, R"({"error":"bad","msg":"why"})", nullptr, {400, "bad", "why"}},
      {"members of the wrong kind", 404, R"({"error":5,"msg":[]})", nullptr, {404, "unknown", ""}},
      {"a JSON array", 403, R"(["error"])", nullptr, {403, "unknown", ""}},
      {"clock-skew without now",
       401,
       R"({"error":"clock-skew","msg":"fix it"})",
       nullptr,
       {401, "clock-skew", "fix it"}},
      {"clock-skew with a negative now",
       401,
       R"({"error":"clock-skew","msg":"m","now":-5})",
       nullptr,
       {401, "clock-skew", "m"}},
      {"clock-skew with a text now",
       401,
       R"({"error":"clock-skew","msg":"m","now":"5"})",
       nullptr,
       {401, "clock-skew", "m"}},
      {"another code with now",
       401,
       R"({"error":"Clock-Skew","now":5})",
       nullptr,
       {401, "Clock-Skew", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response{c.status, bytes_of(c.body)};
    // As a sign-in reads it, so the clock-skew cases show which answers may move the clock.
    if (c.value) {
      EXPECT_EQ(read_response(response, ClockSkew::correct),
                json::parse(std::string_view(c.value)));
    } else {
      Error e = thrown_error([&] { read_response(response, ClockSkew::correct); });
      ASSERT_NE(e.api_error(), nullptr);
      EXPECT_EQ(*e.api_error(), c.refusal);
      EXPECT_EQ(e.message(), c.refusal.text());
    }
    // None of these answers may move the clock, although they are read with ClockSkew::correct:
    // now is missing, negative or a text, or the code differs in case from "clock-skew".
    EXPECT_EQ(platform::clock_offset(), 0);
  }
}

TEST_F(ApiClientTest, ReadResponseOfA2xxThatIsNotJsonGivesTheParserError) {
  HttpResponse response{200, bytes_of("<html>")};
  Error e = thrown_error([&] { read_response(response); });
  EXPECT_EQ(e.api_error(), nullptr);
  // The expected text is taken from the parser itself, so the test asks that its error passes
  // through unchanged without fixing the wording here.
  EXPECT_EQ(e.message(), thrown_error([] { json::parse(std::string_view("<html>")); }).message());
}

TEST_F(ApiClientTest, ClockSkewRefusalOfASignInMovesTheClockToTheServer) {
  struct Case {
    std::int64_t server_minus_local;
    const char* words;
  };
  // The sign is the server's time minus ours. At -300 the server is 300 seconds behind, so this
  // device is "5 minutes ahead of" it; at 7200 the device is "2 hours behind".
  const Case cases[] = {{-300, "5 minutes ahead of"}, {7'200, "2 hours behind"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    // Each case starts from offset 0 and an empty log, so a value or a line left by the previous
    // case can't satisfy the checks below.
    platform::set_clock_offset(0);
    diag::clear_for_tests();
    auto server_now = static_cast<std::int64_t>(platform::unix_now()) + c.server_minus_local;
    HttpResponse response{401, bytes_of(R"({"error":"clock-skew","msg":"any","now":)" +
                                        std::to_string(server_now) + "}")};
    Error e = thrown_error([&] { read_response(response, ClockSkew::correct); });
    ASSERT_NE(e.api_error(), nullptr);
    EXPECT_EQ(e.message(), std::string("401 clock-skew: this device's clock is ") + c.words +
                               " the server's. Corvane uses the server's time from now on, so "
                               "trying again should work, but set the date and time in your "
                               "system settings too");
    // The local clock may tick once between building the answer and reading it.
    EXPECT_LE(platform::clock_offset(), c.server_minus_local);
    // A tick makes the local reading later and the difference smaller: -300 may come out as -301,
    // but not as -299.
    EXPECT_GE(platform::clock_offset(), c.server_minus_local - 1);
    EXPECT_NE(diag::dump().find("clock: a clock-skew refusal puts this device's clock "),
              std::string::npos)
        << diag::dump();
  }
}

// Every account of the process shares the clock, so only registration and sign-in may move
// it; any other refusal, and a media download's, keeps the server's msg and the clock.
TEST_F(ApiClientTest, ClockSkewMovesTheClockOnlyWhereTheCallerAsks) {
  auto server_now = std::to_string(platform::unix_now() - 300);
  std::string skew = R"({"error":"clock-skew","msg":"your clock","now":)" + server_now + "}";
  ApiClient api = client("tok");
  const json::JsonValue body = json::JsonValue::object();
  struct Case {
    const char* name;
    std::function<void()> call;
    bool moves;
  };
  // The inbox read and the first post pass no ClockSkew argument, so they show that keeping the
  // clock is the default; the second post asks for it by name. The same refusal is queued for all
  // of them, which leaves the caller's choice as the only difference.
  const Case cases[] = {
      {"a media download", [&] { api.get_bytes("media/a/b"); }, false},
      {"an inbox read", [&] { api.request("GET", "inbox"); }, false},
      {"a post", [&] { api.request("POST", "contacts/request", body); }, false},
      {"a post that keeps the clock", [&] { api.request("POST", "send", body, ClockSkew::keep); },
       false},
      {"a sign-in", [&] { api.request("POST", "auth/session", body, ClockSkew::correct); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::set_clock_offset(0);
    stub.queue(answer(401, skew));
    Error e = thrown_error(c.call);
    ASSERT_NE(e.api_error(), nullptr);
    if (c.moves) {
      // When the clock moves, the server's msg gives way to the client's own explanation; in the
      // other branch it comes through word for word.
      EXPECT_NE(e.api_error()->msg, "your clock");
      EXPECT_NEAR(static_cast<double>(platform::clock_offset()), -300.0, 1.0);
    } else {
      EXPECT_EQ(*e.api_error(), (ApiError{401, "clock-skew", "your clock"}));
      EXPECT_EQ(platform::clock_offset(), 0);
    }
  }
}

// Three days either way is the most a server's word may move the clock; further is refused
// and said so. The cases keep well clear of the bound, since the local clock may tick while
// an answer is read (the bound itself is checked exactly in the clock's own tests).
TEST_F(ApiClientTest, ClockSkewBeyondThreeDaysIsNotTaken) {
  struct Case {
    std::int64_t server_minus_local;
    bool taken;
    const char* words;
  };
  // Two days either way is inside the limit and four is outside. The last case, 50 * 365 = 18250
  // days, shows that even a huge difference is still told in days and refused like the others.
  const Case cases[] = {
      {2 * 86'400, true, "2 days behind"},
      {-2 * 86'400, true, "2 days ahead of"},
      {4 * 86'400, false, "4 days behind"},
      {-4 * 86'400, false, "4 days ahead of"},
      {-50 * 365 * 86'400, false, "18250 days ahead of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    platform::set_clock_offset(0);
    auto server_now = static_cast<std::int64_t>(platform::unix_now()) + c.server_minus_local;
    HttpResponse response{
        401, bytes_of(R"({"error":"clock-skew","now":)" + std::to_string(server_now) + "}")};
    Error e = thrown_error([&] { read_response(response, ClockSkew::correct); });
    ASSERT_NE(e.api_error(), nullptr);
    if (c.taken) {
      EXPECT_NEAR(static_cast<double>(platform::clock_offset()),
                  static_cast<double>(c.server_minus_local), 1.0);
      EXPECT_TRUE(e.message().starts_with(std::string("401 clock-skew: this device's clock is ") +
                                          c.words + " the server's."))
          << e.message();
    } else {
      // A refused time leaves the offset as it was, and the message has to say that it wasn't
      // used, or the user would expect a retry to work.
      EXPECT_EQ(platform::clock_offset(), 0);
      EXPECT_EQ(e.message(), std::string("401 clock-skew: the server says this device's clock "
                                         "is ") +
                                 c.words +
                                 " its own, more than 3 days off, so Corvane didn't take its "
                                 "time. Check the date and time in your system settings");
    }
  }
}

TEST_F(ApiClientTest, GetBytesRefusalIsAnApiError) {
  stub.queue(answer(404, R"({"error":"not-found","msg":"gone"})"));
  // The body of a refusal is read as an error rather than handed back as media. The message joins
  // the status, the code and, after a colon, the msg.
  Error e = thrown_error([&] { client().get_bytes("media/a/b"); });
  ASSERT_NE(e.api_error(), nullptr);
  EXPECT_EQ(e.message(), "404 not-found: gone");
}

// --- The HTTP exchange ---

TEST(ApiHttpSend, FailuresBeforeAStatusAreTransportErrors) {
  std::string closed_url;
  {
    // The stub lives only in this block: its address is kept, and once it is destroyed nothing
    // listens on that port.
    HttpStub gone;
    closed_url = gone.url() + "/";
  }
  HttpStub garbled;
  garbled.queue(StubResponse{200, "", {}, "this is not HTTP\r\n\r\n"});
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"nothing listening", closed_url},
      {"a malformed answer", garbled.url() + "/"},
      {"a scheme other than http", "file:///etc/hostname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = thrown_error([&] { http_send("GET", c.url, {}); });
    EXPECT_TRUE(e.message().starts_with("transport: ")) << e.message();
    // Something has to follow the prefix, so that the user gets a reason and not just the word
    // "transport".
    EXPECT_GT(e.message().size(), std::string("transport: ").size());
    EXPECT_TRUE(e.is_composed());
    EXPECT_EQ(e.api_error(), nullptr);
  }
}

// The stubs stand in for servers in these tests; a stub's handler that throws (a proxy whose
// server is gone, say) fails the test with its text instead of ending the test program.
TEST(ApiHttpSend, AStubHandlerThatThrowsFailsTheTestWithItsText) {
  HttpStub stub;
  stub.set_handler([](const StubRequest&) -> StubResponse {
    throw Error::composed("transport: the server behind the stub went away");
  });
  HttpResponse response;
  // The handler may run on a thread of the stub's, and the plain form of this macro sees only
  // failures of the current thread. The macro also takes the expected failure out of the results,
  // so this test itself passes.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(response = http_send("GET", stub.url() + "/x", {}),
                                         "the server behind the stub went away");
  // The client still gets a complete answer, a 500 with the handler's text, and so isn't left
  // waiting for one.
  EXPECT_EQ(response.status, 500);
  EXPECT_NE(text_of(response.body).find("the server behind the stub went away"), std::string::npos);
}

TEST(ApiHttpSend, ErrorStatusesAreOrdinaryResponses) {
  HttpStub stub;
  stub.queue(answer(503, "busy"));
  // http_send doesn't judge the status: a 503 comes back with its body, and turning it into an
  // ApiError is left to read_response.
  HttpResponse response = http_send("GET", stub.url() + "/x", {});
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(text_of(response.body), "busy");
}

// 64 MiB exactly: a body of that size comes whole, one byte more is cut there, and the
// parser of a JSON answer then refuses it.
TEST(ApiHttpSend, BodiesAreCutAtExactly64MiB) {
  constexpr std::size_t cap = 67'108'864;
  // The number is written out and compared with the constant, so a changed limit stops the build
  // here instead of quietly moving the test along with it.
  static_assert(max_body_bytes == cap);
  HttpStub stub;
  for (std::size_t size : {cap, cap + 1, cap + 100'000}) {
    SCOPED_TRACE(size);
    std::string body(size, 'x');
    // Marks the last byte that may be kept. Finding it at the end of the response shows that the
    // first 64 MiB were kept and the cut fell right behind them.
    body[cap - 1] = 'y';
    stub.queue(answer(200, std::move(body)));
    HttpResponse response = http_send("GET", stub.url() + "/big", {});
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(response.body.size(), cap);
    EXPECT_EQ(response.body.back(), 'y');
  }

  // A JSON text of exactly 64 MiB: a string of that many bytes with its two quotes.
  ApiClient api(stub.url(), stub.url() + "/api/");
  // One quote, cap - 2 letters and one quote make exactly cap bytes, so the closing quote is the
  // last byte to get through.
  const std::string exact = "\"" + std::string(cap - 2, 'a') + "\"";
  stub.queue(answer(200, exact));
  EXPECT_EQ(api.request("GET", "big").as_text()->size(), cap - 2);
  // One letter more makes cap + 1 bytes. The cut takes the closing quote, and the unfinished
  // string then fails in the parser, which is why the error is a "json: " one and not an ApiError.
  stub.queue(answer(200, "\"" + std::string(cap - 1, 'a') + "\""));
  Error e = thrown_error([&] { api.request("GET", "big"); });
  EXPECT_EQ(e.api_error(), nullptr);
  EXPECT_TRUE(e.message().starts_with("json: ")) << e.message();
}

// A media download reads one whole stored chunk, 64 MiB of file and its 16-byte tag, and no
// more.
TEST(ApiHttpSend, AMediaDownloadReadsOneWholeChunk) {
  constexpr std::size_t chunk = 67'108'864 + 16;
  HttpStub stub;
  ApiClient api(stub.url(), stub.url() + "/api/");
  // The limit here is 16 bytes above the one for JSON answers; with the lower one the end of a
  // full chunk would be lost. A byte beyond the chunk is dropped without an error.
  for (std::size_t size : {chunk, chunk + 1}) {
    SCOPED_TRACE(size);
    stub.queue(answer(200, std::string(size, 'z')));
    EXPECT_EQ(api.get_bytes("media/a/b").size(), chunk);
  }
}

// The token rides in our own Authorization header, which goes only where the first request
// went: same scheme, host and port.
TEST(ApiHttpSend, RedirectsCarryTheTokenOnlyWithinTheOrigin) {
  HttpStub first;
  HttpStub second;
  // The queued redirect answers the request for /moved; the handler then answers what follows. It
  // knows only /here, so a wrong target would show as an empty body.
  first.set_handler([](const StubRequest& request) {
    if (request.target == "/here") return answer(200, "first");
    return answer(404, "");
  });
  second.set_handler([](const StubRequest&) { return answer(200, "second"); });
  struct Case {
    const char* name;
    std::string location;
    HttpStub* target;
    bool keeps_token;
  };
  // The third case reaches the same stub as the second but by the name localhost instead of the
  // numeric address. Each redirect is followed; what differs is whether the token goes along.
  const Case cases[] = {
      {"same origin", "/here", &first, true},
      {"another port", second.url() + "/there", &second, false},
      {"another host name", "http://localhost:" + std::to_string(second.port()) + "/there", &second,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    first.queue(StubResponse{302, "", {{"Location", c.location}}, {}});
    HttpResponse response =
        http_send("GET", first.url() + "/moved", {{"Authorization", "Bearer secret-token"}});
    EXPECT_EQ(text_of(response.body), c.target == &first ? "first" : "second");
    StubRequest followed = last_request(*c.target);
    EXPECT_EQ(followed.header("Authorization").has_value(), c.keeps_token);
  }
}

// The homeserver client follows a redirect only on the host it asked; one that leads to
// another host is refused before anything is sent there.
TEST(ApiHttpSend, HomeserverRedirectsStayOnTheServersHost) {
  HttpStub first;
  HttpStub second;
  first.set_handler([](const StubRequest& request) {
    if (request.target == "/api/here") return answer(200, R"({"at":"first"})");
    return answer(404, "");
  });
  second.set_handler([](const StubRequest&) { return answer(200, R"({"at":"second"})"); });
  // This address really does lead to the second stub, so a redirect that was followed by mistake
  // would show up in its request count instead of failing unnoticed.
  const std::string elsewhere = "http://localhost:" + std::to_string(second.port()) + "/there";
  struct Case {
    const char* name;
    std::string location;
    std::string at;  // where the answer came from; empty when refused
    bool keeps_token;
  };
  // A change of port on the same host is followed, but without the token, since it is another
  // origin. A change of host is refused outright, where plain http_send would follow it.
  const Case cases[] = {
      {"same origin", "/api/here", "first", true},
      {"same host, another port", second.url() + "/there", "second", false},
      {"another host", elsewhere, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub has already recorded requests from the case before, so the check at the end
    // compares with this count and not with zero.
    const std::size_t before = second.requests().size();
    ApiClient api(first.url(), first.url() + "/api/");
    api.set_token("secret-token");
    const std::function<void()> calls[] = {
        [&] {
          first.queue(StubResponse{302, "", {{"Location", c.location}}, {}});
          json::JsonValue result = api.request("GET", "moved");
          EXPECT_EQ(json::get_text(result, "at"), c.at);
        },
        [&] {
          // A 307 keeps the method and the body on the way to the new address, whereas after a 302
          // a client may turn a POST into a GET.
          first.queue(StubResponse{307, "", {{"Location", c.location}}, {}});
          json::JsonValue result = api.post_bytes("moved", "image/png", bytes_of("png"));
          EXPECT_EQ(json::get_text(result, "at"), c.at);
        },
        [&] {
          first.queue(StubResponse{302, "", {{"Location", c.location}}, {}});
          const std::string got = text_of(api.get_bytes("moved"));
          EXPECT_EQ(got, R"({"at":")" + c.at + R"("})");
        },
    };
    for (const auto& call : calls) {
      // Where the redirect is followed, the stub that answered is asked what reached it; where it
      // is refused, the error names the host that was asked and the full address it pointed to.
      if (!c.at.empty()) {
        call();
        StubRequest followed = last_request(c.at == "first" ? first : second);
        EXPECT_EQ(followed.header("Authorization").has_value(), c.keeps_token);
      } else {
        Error e = thrown_error(call);
        EXPECT_EQ(e.message(), "transport: 127.0.0.1 redirected to another host (" + elsewhere +
                                   "); not following it");
        EXPECT_TRUE(e.is_composed());
      }
    }
    if (c.at.empty()) {
      EXPECT_EQ(second.requests().size(), before) << "nothing reached the other host";
    }
  }
}

// What came over TLS never continues in the clear, also when plain http led to it.
TEST(ApiHttpSend, NoRedirectFromHttpsDownToHttp) {
  HttpStub plain;
  plain.set_handler([](const StubRequest&) { return answer(200, "in the clear"); });
  test::HttpsStub secure("secure.example");
  // Makes secure.example resolve to the local stub and its certificate verify against the stub's
  // own CA file, so the HTTPS cases need no outside server. It stays in force until it is
  // replaced.
  set_transport_overrides({secure.ca_file().string(), {secure.connect_to()}});
  secure.set_answer("/down", {302, "", {{"Location", plain.url() + "/x"}}});
  secure.set_answer("/up", {302, "", {{"Location", "https://secure.example/ok"}}});
  secure.set_answer("/ok", {200, "secure"});
  // Used by the second case: plain /start leads to https /down, which leads back to plain /x. The
  // first case is refused before it reaches the plain stub, so this answer is still queued by
  // then.
  plain.queue(StubResponse{302, "", {{"Location", "https://secure.example/down"}}, {}});

  struct Case {
    const char* name;
    std::string url;
    const char* body;  // nullptr when refused
  };
  const Case cases[] = {
      {"https to http", "https://secure.example/down", nullptr},
      {"http to https to http", plain.url() + "/start", nullptr},
      {"https to https", "https://secure.example/up", "secure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.body) {
      EXPECT_EQ(text_of(http_send("GET", c.url, {}).body), c.body);
    } else {
      Error e = thrown_error([&] { http_send("GET", c.url, {}); });
      EXPECT_EQ(e.message(), "transport: secure.example redirected from https to plain http (" +
                                 plain.url() + "/x); not following it");
    }
  }
  // The plain stub may have seen /start, but a request for /x would mean that the step down from
  // https was taken before it was refused.
  for (const StubRequest& seen : plain.requests()) EXPECT_NE(seen.target, "/x");
  // Empty overrides again, since later tests in the same process would otherwise keep using this
  // stub's settings.
  set_transport_overrides({});
}

// --- Giving exchanges up ---

// Runs `call` on a thread of its own; the future holds its error text, "" when it succeeded.
std::future<std::string> in_background(std::function<void()> call) {
  // With launch::async the call starts at once; a deferred one would wait for get(), and the tests
  // need it under way before they cancel. What the call captures by reference has to outlive the
  // future.
  return std::async(std::launch::async, [call = std::move(call)] { return test::error_of(call); });
}

// A GET waiting for its answer stops when cancelled, and once cancelled no request of any kind
// goes out at all.
TEST(ApiCancel, StopsAWaitingGetAndSendsNothingMore) {
  test::HeldAnswer held;
  HttpStub stub;
  // The handler holds its answer back until release(), which keeps the request in the waiting
  // state for as long as the test needs.
  stub.set_handler([&](const StubRequest&) {
    held.wait();
    return answer(200, R"({"apis":[{"v":1,"client":"http://127.0.0.1:1/"}]})");
  });
  Cancel cancel;
  ApiClient api(stub.url(), "");
  api.set_cancel(&cancel);
  std::future<std::string> discovery = in_background([&] { api.discover(); });
  // The cancel has to come after the request has reached the stub; set earlier, it would test only
  // that nothing is sent.
  ASSERT_TRUE(held.arrived());
  cancel.set();
  // The result is fetched while the answer is still held, so it can only be the cancel that ended
  // the wait. Releasing afterwards lets the handler finish.
  EXPECT_EQ(discovery.get(), "cancelled");
  held.release();

  ApiClient known(stub.url(), stub.url() + "/api/");
  // The same Cancel, already set and not reset, now serves a second client. Its POST and its GET
  // both fail before they are sent.
  known.set_cancel(&cancel);
  EXPECT_EQ(test::error_of([&] { known.request("POST", "register", json::JsonValue::object()); }),
            "cancelled");
  EXPECT_EQ(test::error_of([&] { known.request("GET", "thing"); }), "cancelled");
  // The one request is the discovery from before the cancel.
  EXPECT_EQ(stub.requests().size(), 1u);
}

// A POST that has gone out may already be acting on the server, so a cancel leaves it to its
// answer, which the caller gets as usual.
TEST(ApiCancel, LeavesASentPostToItsAnswer) {
  test::HeldAnswer held;
  HttpStub stub;
  stub.set_handler([&](const StubRequest&) {
    held.wait();
    return answer(200, R"({"id":"made"})");
  });
  Cancel cancel;
  ApiClient api(stub.url(), stub.url() + "/api/");
  api.set_cancel(&cancel);
  // Written on the background thread and read here only after posted.get() has returned, so the
  // two accesses can't overlap.
  std::string id;
  std::future<std::string> posted = in_background([&] {
    id = json::get_text(api.request("POST", "register", json::JsonValue::object()), "id");
  });
  ASSERT_TRUE(held.arrived());
  cancel.set();
  // A waiting transfer looks at the cancel about once a second; it has to let a few go by.
  // (Only a transfer that wrongly gives up can end here, so a slow machine can't fail this.)
  EXPECT_EQ(posted.wait_for(std::chrono::seconds(3)), std::future_status::timeout);
  held.release();
  // An empty text means the call succeeded although the cancel was still set, and the id shows
  // that the caller got the server's answer in full.
  EXPECT_EQ(posted.get(), "");
  EXPECT_EQ(id, "made");
}

TEST(ApiHttpSend, AtMostFiveRedirectsAreFollowed) {
  HttpStub stub;
  // The target is a countdown: /5 redirects to /4 and so on down to /0, which answers 200. From /5
  // that takes five redirects and six requests; from /6 a sixth redirect would be needed, and it
  // is refused.
  stub.set_handler([](const StubRequest& request) {
    int hop = std::stoi(request.target.substr(1));
    if (hop == 0) return answer(200, "arrived");
    return StubResponse{302, "", {{"Location", "/" + std::to_string(hop - 1)}}, {}};
  });
  EXPECT_EQ(text_of(http_send("GET", stub.url() + "/5", {}).body), "arrived");
  Error e = thrown_error([&] { http_send("GET", stub.url() + "/6", {}); });
  EXPECT_EQ(e.message(), "transport: more than 5 redirects");
}

}  // namespace
}  // namespace corvane::api
