/*
 * Covers what a new device does before it has an account: tidying the typed handle, refusing a
 * folder that is already in use, and turning a server address and handle into an account. The last
 * goes in two requests, first the server document, which gives the server's name and API address,
 * then the resolver, which gives the ID. A stub plays both parts, and each test spoils one step to
 * see which error comes out.
 */
#include "core/client/devices/new_device.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::devices {
namespace {

using test::error_of;

TEST(NewDevice, TheTypedHandleLosesItsBlanksAndLeadingAts) {
  const std::pair<const char*, const char*> cases[] = {
      {"ann.hs1.test", "ann.hs1.test"},
      {"  @@ann.hs1.test \n", "ann.hs1.test"},
      {"@ ann", " ann"},  // only the blanks at the ends go
      {"ann@hs1", "ann@hs1"},
      {" \t ", ""},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(normalize_handle(typed), expected) << typed;
}

// The sign of an account is `state.json`: an empty folder and one that doesn't exist both pass.
TEST(NewDevice, AFolderWithAnAccountIsRefused) {
  test::TempDir dir;
  EXPECT_EQ(error_of([&] { refuse_existing_account(dir.path()); }), "");
  EXPECT_EQ(error_of([&] { refuse_existing_account(dir / "not-made-yet"); }), "");
  std::ofstream(dir / "state.json") << "{}";
  EXPECT_EQ(error_of([&] { refuse_existing_account(dir.path()); }),
            "there's already an account here");
}

// A homeserver document and a resolver for "ann.hs1.test"; every other request is a 404.
class ResolveTest : public ::testing::Test {
 protected:
  // The handler reads `document_status` and `answered_id` on each request, so a test can change
  // them between calls.
  ResolveTest() {
    server.set_handler([this](const test::StubRequest& r) -> test::StubResponse {
      if (r.target == "/.well-known/quendary/server") {
        if (document_status != 200) return {document_status, "oops", {}, {}};
        return {
            200,
            R"({"name":"hs1.test","apis":[{"v":1,"client":")" + server.url() + R"(/client/v1/"}]})",
            {},
            {}};
      }
      if (r.target == "/client/v1/resolve/ann.hs1.test")
        return {200, R"({"id":")" + answered_id + R"(","home":"hs1.test"})", {}, {}};
      return {404, R"({"error":"no-account","msg":"no account"})", {}, {}};
    });
  }

  test::HttpStub server;
  int document_status = 200;
  std::string answered_id = test::fresh_identity_id();
};

TEST_F(ResolveTest, FindsTheAccountBehindAHandle) {
  // Trailing slashes are cut from the address, and the server's name comes from its document, not
  // from the address.
  const ResolvedAccount found = resolve_account(server.url() + "//", " @ann.hs1.test ");
  EXPECT_EQ(found.url, server.url());
  EXPECT_EQ(found.server, "hs1.test");
  EXPECT_EQ(found.id, answered_id);
  EXPECT_EQ(found.handle, "ann.hs1.test");
}

TEST_F(ResolveTest, EachFailureSaysWhichStepFailed) {
  EXPECT_EQ(error_of([&] { resolve_account(server.url(), "bob.hs1.test"); }),
            "no account bob.hs1.test on hs1.test: 404 no-account: no account");

  answered_id = "../../admin";
  EXPECT_EQ(error_of([&] { resolve_account(server.url(), "ann.hs1.test"); }),
            "the server answered \"../../admin\" for ann.hs1.test, which isn't an identity ID");

  // The document is fetched first, so this error wins although `answered_id` is still a bad one.
  document_status = 500;
  EXPECT_TRUE(error_of([&] {
                resolve_account(server.url(), "ann.hs1.test");
              }).starts_with("fetching the server document: "));
}

TEST_F(ResolveTest, APlainHttpAddressOffThisMachineIsRefusedBeforeAnyRequest) {
  // "127.0.0.1.example.test" only begins like a loopback address, and the ftp case shows that a
  // loopback host doesn't excuse another scheme.
  for (const char* url : {"http://example.test", "http://10.0.0.1:8080", "ftp://127.0.0.1",
                          "http://127.0.0.1.example.test", "hs1.test"}) {
    EXPECT_EQ(error_of([&] { resolve_account(url, "ann.hs1.test"); }),
              "\"" + std::string(url) + "\" isn't an HTTPS address")
        << url;
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace corvane::client::devices
