// Malformed requests to corvane-testserver: each is refused with a 4xx carrying "error" and
// "msg", and leaves the store file byte for byte as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string text(const json::JsonValue& v) { return json::to_text(v); }

std::string b64(std::size_t size, std::uint8_t fill = 7) {
  return json::base64url(Bytes(size, fill));
}

enum class Auth { session, none, admin };

struct Case {
  const char* name;
  const char* method;
  std::string path;  // below the client API base, or from the root when it starts with "/"
  std::string body;  // sent as application/quendary+json unless `type` says otherwise
  std::uint16_t status;
  const char* code;
  Auth auth = Auth::session;
  std::optional<std::string> type = std::string("application/quendary+json");
};

class MalformedTest : public ::testing::Test {
 protected:
  MalformedTest()
      : server({"--db", (dir / "server.db").string()}), ann(register_account(server, "ann")) {
    json::JsonValue upload = json::JsonValue::object();
    upload.set("packages", json::Array{json::JsonValue::bytes(Bytes{1, 2, 3})});
    upload.set("last-resort", json::JsonValue::bytes(Bytes{4, 5, 6}));
    ann.api.request("POST", "keypackages/upload", upload);
    json::JsonValue notice = json::JsonValue::object();
    notice.set("t", "hello");
    json::JsonValue inject = json::JsonValue::object();
    inject.set("account", ann.id);
    inject.set("notice", notice);
    server.admin("inject", inject);
  }

  api::HttpResponse send(const Case& c) {
    const std::string url =
        c.path.starts_with("/") ? server.url() + c.path : server.client_base() + c.path;
    std::vector<api::Header> headers;
    if (c.auth == Auth::session)
      headers.emplace_back("Authorization", "Bearer " + *ann.api.token());
    if (c.auth == Auth::admin)
      headers.emplace_back("Authorization", "Bearer " + server.admin_token());
    if (c.type) headers.emplace_back("Content-Type", *c.type);
    if (std::string_view(c.method) == "GET") return api::http_send("GET", url, headers);
    return api::http_send(c.method, url, headers,
                          std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size()));
  }

  TempDir dir;
  RunningServer server;
  TestAccount ann;
};

TEST_F(MalformedTest, EveryMalformedRequestIsRefusedAndChangesNothing) {
  auto [device, pub] = new_device();
  const json::JsonValue genesis =
      signed_::to_value(make_genesis(device, "hs1.test", "new.hs1.test", platform::now()));
  auto with = [](json::JsonValue v, const char* key, json::JsonValue value) {
    v.set(key, std::move(value));
    return text(v);
  };
  json::JsonValue register_ok = json::JsonValue::object();
  register_ok.set("genesis", genesis);
  register_ok.set("invite", "x");
  json::JsonValue both_keys = genesis;
  both_keys.set("kid", "server");
  auto auth_body = [&](json::JsonValue body) {
    json::JsonValue outer = json::JsonValue::object();
    outer.set("auth", signed_::to_value(signed_::sign("auth", body, ann.device)));
    return text(outer);
  };
  json::JsonValue auth_ok = json::JsonValue::object();
  auth_ok.set("id", ann.id);
  auth_ok.set("nonce", json::JsonValue::bytes(Bytes(32, 1)));
  auth_ok.set("server", "hs1.test");
  auth_ok.set("ts", static_cast<std::int64_t>(platform::now()));
  auth_ok.set("name", "Corvane");
  json::JsonValue auth_no_nonce = auth_ok;
  json::get(auth_no_nonce, "nonce");
  auth_no_nonce.as_object()->erase(
      std::find_if(auth_no_nonce.as_object()->begin(), auth_no_nonce.as_object()->end(),
                   [](const json::Member& m) { return m.first == "nonce"; }));
  std::string many = "[";
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + "\"AQ\"";
  many += "]";
  const std::string ann_key = json::base64url(ann.device_pub);
  const std::string id = ann.id;

  const Case cases[] = {
      // register
      {"register: not JSON", "POST", "register", "{", 400, "bad-json"},
      {"register: an array", "POST", "register", "[]", 400, "bad-json"},
      {"register: a name twice", "POST", "register", R"({"invite":"a","invite":"b"})", 400,
       "bad-json"},
      {"register: an integer beyond 2^53", "POST", "register",
       R"({"invite":"a","genesis":9007199254740993})", 400, "bad-json"},
      {"register: no genesis", "POST", "register", R"({"invite":"x"})", 400, "bad-request"},
      {"register: genesis as text", "POST", "register", R"({"genesis":"x","invite":""})", 400,
       "bad-request"},
      {"register: an unknown member", "POST", "register", with(register_ok, "extra", 1), 400,
       "bad-request"},
      {"register: invite a number", "POST", "register", with(register_ok, "invite", 5), 400,
       "bad-request"},
      {"register: an envelope with k and kid", "POST", "register",
       with(register_ok, "genesis", both_keys), 400, "bad-record"},
      {"register: plain text", "POST", "register", text(register_ok), 415, "bad-content-type",
       Auth::none, "text/plain"},
      {"register: no content type", "POST", "register", text(register_ok), 415, "bad-content-type",
       Auth::none, std::nullopt},
      // auth/challenge
      {"challenge: a 31-byte key", "POST", "auth/challenge",
       R"({"id":")" + id + R"(","key":")" + b64(31) + R"("})", 400, "bad-request"},
      {"challenge: a key that isn't base64url", "POST", "auth/challenge",
       R"({"id":")" + id + R"(","key":"!!"})", 400, "bad-request"},
      {"challenge: a 65-byte id", "POST", "auth/challenge",
       R"({"id":")" + std::string(65, 'q') + R"(","key":")" + ann_key + R"("})", 400,
       "bad-request"},
      {"challenge: an unknown member", "POST", "auth/challenge",
       R"({"id":")" + id + R"(","key":")" + ann_key + R"(","x":true})", 400, "bad-request"},
      // auth/session
      {"session: no auth", "POST", "auth/session", "{}", 400, "bad-request"},
      {"session: an auth body with an unknown member", "POST", "auth/session", auth_body([&] {
         json::JsonValue b = auth_ok;
         b.set("admin", true);
         return b;
       }()),
       400, "bad-request"},
      {"session: an auth body without nonce", "POST", "auth/session", auth_body(auth_no_nonce), 400,
       "bad-request"},
      // keypackages/upload
      {"upload: no session", "POST", "keypackages/upload",
       R"({"packages":["AQ"],"last-resort":"AQ"})", 401, "no-session", Auth::none},
      {"upload: no packages", "POST", "keypackages/upload", R"({"packages":[],"last-resort":"AQ"})",
       400, "bad-request"},
      {"upload: a package that isn't base64url", "POST", "keypackages/upload",
       R"({"packages":["*"],"last-resort":"AQ"})", 400, "bad-request"},
      {"upload: 101 packages", "POST", "keypackages/upload",
       R"({"packages":)" + many + R"(,"last-resort":"AQ"})", 400, "bad-request"},
      {"upload: a package over 64 KiB", "POST", "keypackages/upload",
       R"({"packages":[")" + b64(65537) + R"("],"last-resort":"AQ"})", 413, "too-large"},
      {"upload: no last-resort package", "POST", "keypackages/upload", R"({"packages":["AQ"]})",
       400, "bad-request"},
      {"upload: replace as text", "POST", "keypackages/upload",
       R"({"packages":["AQ"],"last-resort":"AQ","replace":"yes"})", 400, "bad-request"},
      // keypackages/claim (a claim that went through would use up a package)
      {"claim: an empty device list", "POST", "keypackages/claim",
       R"({"id":")" + id + R"(","devices":[]})", 400, "bad-request"},
      {"claim: a device listed twice", "POST", "keypackages/claim",
       R"({"id":")" + id + R"(","devices":[")" + ann_key + R"(",")" + ann_key + R"("]})", 400,
       "bad-request"},
      {"claim: a 31-byte group", "POST", "keypackages/claim",
       R"({"id":")" + id + R"(","group":")" + b64(31) + R"("})", 400, "bad-request"},
      {"claim: no id", "POST", "keypackages/claim", "{}", 400, "bad-request"},
      // inbox
      {"ack: no cursor", "POST", "inbox/ack", "{}", 400, "bad-request"},
      {"ack: a cursor never handed out", "POST", "inbox/ack", R"({"upto":"999999"})", 400,
       "bad-cursor"},
      {"inbox: an unknown parameter", "GET", "inbox?all=1", "", 400, "bad-request"},
      // chain
      {"chain: fresh other than 1", "GET", "chain/" + id + "?home=&fresh=2", "", 400,
       "bad-request"},
      {"chain: an unknown parameter", "GET", "chain/" + id + "?nope=1", "", 400, "bad-request"},
      {"chain: a parameter twice", "GET", "chain/" + id + "?home=&home=", "", 400, "bad-request"},
      {"chain: not an identity ID", "GET", "chain/someone", "", 400, "bad-request"},
      // routing
      {"a POST path asked with GET", "GET", "register", "", 405, "bad-method"},
      {"no such path", "POST", "nothing", "{}", 404, "not-found"},
      // test switches
      {"admin: no admin token", "POST", "/admin/clock", R"({"skew":5})", 403, "forbidden"},
      {"admin: a session token", "POST", "/admin/clock", R"({"skew":5})", 403, "forbidden",
       Auth::session},
      {"admin: skew as text", "POST", "/admin/clock", R"({"skew":"5"})", 400, "bad-request",
       Auth::admin},
      {"admin: a close code of 2000", "POST", "/admin/close-streams", R"({"code":2000})", 400,
       "bad-request", Auth::admin},
      {"admin: notice and delivery at once", "POST", "/admin/inject",
       R"({"account":")" + id + R"(","notice":{"t":"a"},"delivery":{"from":"x"}})", 400,
       "bad-request", Auth::admin},
      {"admin: a negative stale-epoch count", "POST", "/admin/stale-epoch", R"({"count":-1})", 400,
       "bad-request", Auth::admin},
      {"admin: an invite of no uses", "POST", "/admin/invites", R"({"uses":0})", 400, "bad-request",
       Auth::admin},
      {"admin: a gap for nobody", "POST", "/admin/gap", R"({"account":"qd:x"})", 404, "no-account",
       Auth::admin},
      {"admin: trimming an unknown group", "POST", "/admin/trim",
       R"({"group":")" + b64(32) + R"(","below":3})", 404, "no-group", Auth::admin},
  };

  const std::string before = file_bytes(dir / "server.db");
  ASSERT_FALSE(before.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const api::HttpResponse answer = send(c);
    EXPECT_EQ(answer.status, c.status);
    json::JsonValue body;
    ASSERT_NO_THROW(body = json::parse(std::span<const std::uint8_t>(answer.body)));
    EXPECT_EQ(json::get_text(body, "error"), c.code);
    EXPECT_FALSE(json::get_text(body, "msg").empty());
    EXPECT_EQ(file_bytes(dir / "server.db"), before) << "the store changed";
  }
  // The switches that would have been set are still off (the clock is not skewed), and a
  // request that is taken does show in the file.
  EXPECT_NO_THROW(register_account(server, "later"));
  EXPECT_NE(file_bytes(dir / "server.db"), before);
}

}  // namespace
}  // namespace corvane::test
