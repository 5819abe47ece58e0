#include "core/client/devices/link.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/client/link_code.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/signed.h"
#include "crypto/ed25519.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::devices {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::StubRequest;
using test::StubResponse;

std::string raw_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A homeserver that knows one account, "ann", and takes every link proof; what it was sent is
// kept for the test to read.
class LinkServer {
 public:
  LinkServer() {
    stub.set_handler([this](const StubRequest& r) {
      std::lock_guard lock(mutex);
      if (r.target == "/.well-known/quendary/server")
        return StubResponse{200,
                            R"({"apis":[{"v":1,"client":")" + stub.url() +
                                R"(/client/v1/"}],"name":"hs1.test","handles":"hs1.test"})",
                            {},
                            std::nullopt};
      if (r.target == "/client/v1/resolve/ann.hs1.test")
        return StubResponse{200, R"({"id":")" + id + R"("})", {}, std::nullopt};
      if (r.target == "/client/v1/link/proof" && r.method == "POST") {
        proofs.push_back(signed_::parse(*json::get(json::parse(r.body), "proof")));
        return proof_answer;
      }
      return StubResponse{404, R"({"error":"not-found"})", {}, std::nullopt};
    });
  }

  std::vector<signed_::SignedRecord> taken() {
    std::lock_guard lock(mutex);
    return proofs;
  }

  test::HttpStub stub;
  const std::string id = test::fresh_identity_id();
  std::mutex mutex;
  StubResponse proof_answer{200, "{}", {}, std::nullopt};
  std::vector<signed_::SignedRecord> proofs;
};

class Linking : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& folder : keyed) platform::set_profile_key(folder, std::nullopt);
  }

  test::TempDir dir;
  LinkServer server;
  std::vector<fs::path> keyed;
};

// Registration's rule for server addresses holds here too, checked before anything is sent.
TEST_F(Linking, BeginRefusesAnAddressThatIsntHttpsBeforeAnyRequest) {
  const fs::path folder = dir / "new";
  const struct {
    std::string url, error;
  } cases[] = {
      {"http://example.test", "\"http://example.test\" isn't an HTTPS address"},
      {"http://example.test/", "\"http://example.test\" isn't an HTTPS address"},
      {"ftp://127.0.0.1", "\"ftp://127.0.0.1\" isn't an HTTPS address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { begin_link(folder, c.url, "ann.hs1.test"); }), c.error) << c.url;
    EXPECT_FALSE(fs::exists(folder)) << c.url;
  }
  EXPECT_TRUE(server.stub.requests().empty());
}

// "link.json" holds the device's private keys: under a profile key nothing of them shows on
// disk, and the file is the user's alone, in a folder only the user may enter.
TEST_F(Linking, TheLinkFileIsEncryptedAndPrivate) {
  const fs::path folder = dir / "new" / "profile";
  platform::set_profile_key(folder, crypto::Secret(Bytes(32, 0x3c)));
  keyed.push_back(folder);

  const LinkView view = begin_link(folder, server.stub.url(), " @ann.hs1.test");
  ASSERT_EQ(server.taken().size(), 1u);
  const std::string raw = raw_read(folder / "link.json");
  ASSERT_FALSE(raw.empty());
  const auto plain = platform::read_profile_file(folder / "link.json");
  ASSERT_TRUE(plain);
  const json::JsonValue stored = json::parse(*plain);
  for (const char* secret : {"device", "hpke_priv", "hpke_pub"}) {
    const std::string text = json::base64url(json::get_bytes(stored, secret));
    EXPECT_EQ(raw.find(text.substr(0, 16)), std::string::npos) << secret << " shows on disk";
    EXPECT_EQ(raw.find(secret), std::string::npos) << "the name " << secret << " shows on disk";
  }
  EXPECT_EQ(pending_link(folder)->code, view.code);

  EXPECT_EQ(mode_of(folder / "link.json"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  // Without the key the file reads as nothing at all.
  platform::set_profile_key(folder, std::nullopt);
  EXPECT_EQ(error_of([&] { platform::read_profile_file(folder / "link.json"); }),
            "this profile is encrypted, and its key isn't available");
  EXPECT_FALSE(pending_link(folder));
}

// A folder that already exists is closed to others before the keys go into it, and the file
// is private without a profile key as well.
TEST_F(Linking, AnExistingFolderIsClosedToOthers) {
  const fs::path folder = dir / "existing";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  begin_link(folder, server.stub.url(), "ann.hs1.test");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "link.json"), 0600u);
  EXPECT_FALSE(fs::exists(folder / "link.tmp"));
}

// Nothing is written before the server has taken the first proof.
TEST_F(Linking, ARefusedFirstProofLeavesNothing) {
  server.proof_answer = StubResponse{500, R"({"error":"down"})", {}, std::nullopt};
  const fs::path folder = dir / "new";
  EXPECT_NE(error_of([&] { begin_link(folder, server.stub.url(), "ann.hs1.test"); }), "");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(pending_link(folder));
}

// What begin_link stores and posts: the first proof {id, hpke, ts} signed by the new device
// key; a second begin_link starts again with new keys, and cancelling removes the keys.
TEST_F(Linking, ASecondBeginReplacesTheLinkAndCancelRemovesIt) {
  const fs::path folder = dir / "new";
  const LinkView first = begin_link(folder, server.stub.url() + "//", "ann.hs1.test");
  const LinkView second = begin_link(folder, server.stub.url(), "ann.hs1.test");
  EXPECT_NE(first.code, second.code);
  EXPECT_EQ(pending_link(folder)->code, second.code);
  EXPECT_EQ(second.handle, "ann.hs1.test");

  const auto proofs = server.taken();
  ASSERT_EQ(proofs.size(), 2u);
  const ParsedLinkCode parsed = parse_link_code(second.code);
  EXPECT_EQ(parsed.server, "hs1.test");
  const auto& proof = proofs[1];
  ASSERT_TRUE(proof.k);
  EXPECT_EQ(*proof.k, parsed.device);
  EXPECT_NO_THROW(signed_::verify(proof, "link-proof", *proof.k));
  const json::JsonValue body = json::parse(proof.b);
  EXPECT_EQ(json::get_text(body, "id"), server.id);
  EXPECT_EQ(identity::sha256(json::get_bytes(body, "hpke")), parsed.key_hash);
  EXPECT_NO_THROW(json::get_uint(body, "ts"));
  EXPECT_EQ(body.as_object()->size(), 3u) << proof.b;

  const json::JsonValue stored = json::parse(*platform::read_profile_file(folder / "link.json"));
  EXPECT_EQ(json::get_text(stored, "url"), server.stub.url()) << "the address as given";

  // A temporary copy left by a failed write goes too: it holds the same keys.
  std::ofstream(folder / "link.tmp") << "keys";
  cancel_link(folder);
  EXPECT_FALSE(fs::exists(folder / "link.json"));
  EXPECT_FALSE(fs::exists(folder / "link.tmp"));
  EXPECT_FALSE(pending_link(folder));
  cancel_link(folder);
  cancel_link(dir / "never made");
}

// A link file that can't be read is no link in progress, and confirming it says so.
TEST_F(Linking, ACorruptOrMissingLinkFileIsNoLink) {
  const fs::path folder = dir / "new";
  fs::create_directories(folder);
  EXPECT_EQ(error_of([&] { confirm_link(folder, "ABCD-EFGH"); }),
            "no sign-in in progress: No such file or directory");
  EXPECT_EQ(error_of([&] { finish_link(folder); }),
            "no sign-in in progress: No such file or directory");
  const struct {
    const char* name;
    std::string contents;
  } cases[] = {
      {"not JSON", "{\"device\":"},
      {"no device", R"({"handle":"ann.hs1.test","server":"hs1.test"})"},
      {"device too short", R"({"device":"AAAA","handle":"ann.hs1.test"})"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    platform::write_profile_file(folder / "link.json", c.contents);
    std::optional<LinkView> view;
    EXPECT_EQ(error_of([&] { view = pending_link(folder); }), "") << c.name;
    EXPECT_FALSE(view) << c.name;
  }
  platform::write_profile_file(folder / "link.json", std::string_view(R"({"id":"x"})"));
  EXPECT_EQ(error_of([&] { confirm_link(folder, "ABCD-EFGH"); }), "missing byte field \"device\"");
  platform::write_profile_file(folder / "link.json",
                               std::string_view(R"({"id":"x","device":"AAAA"})"));
  EXPECT_EQ(error_of([&] { confirm_link(folder, "ABCD-EFGH"); }), "bad device key");

  // The account's ID goes into request paths once signed in: one that isn't an ID is refused
  // before anything is sent.
  json::JsonValue stored = json::JsonValue::object();
  stored.set("device", json::JsonValue::bytes(Bytes(32, 9)));
  stored.set("id", "../../admin");
  stored.set("url", server.stub.url());
  stored.set("server", "hs1.test");
  stored.set("handle", "ann.hs1.test");
  platform::write_profile_file(folder / "link.json", json::to_text(stored));
  EXPECT_EQ(error_of([&] { finish_link(folder); }), "\"../../admin\" isn't an identity ID");
  EXPECT_TRUE(server.stub.requests().empty());
}

}  // namespace
}  // namespace corvane::client::devices
