// The new device's side of linking against a real test server: the proofs it leaves, what it
// keeps in "link.json", and signing in once a device of the account has added it to the
// chain.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/client/devices/chain.h"
#include "core/client/devices/link.h"
#include "core/client/link_code.h"
#include "core/identity/identity.h"
#include "core/json/json.h"
#include "core/platform/clock.h"
#include "core/platform/files.h"
#include "core/signed.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client::devices {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using test::error_of;

json::JsonValue stored_link(const fs::path& folder) {
  const auto plain = platform::read_profile_file(folder / "link.json");
  if (!plain) throw std::runtime_error("no link.json");
  return json::parse(*plain);
}

std::string raw_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ann's account with one signed-in device, and a new device's empty folder beside it.
class LinkingANewDevice : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }
  void TearDown() override { platform::set_clock_offset(0); }

  // The newest proof the server holds for the device, as a device of the account reads it.
  signed_::SignedRecord newest_proof(const identity::DeviceKey& device) {
    const JsonValue answer = ann.api.request("GET", "link/proof/" + json::base64url(device));
    return signed_::parse(*json::get(answer, "proof"));
  }

  // What ann's device does once the user approved: the new device joins the chain.
  void add_to_chain(const identity::DeviceKey& device) {
    append_chain_entry(ann, own_state(ann), {identity::op::add_device(device, "Laptop")});
  }

  test::RunningServer server;
  test::TempDir dir;
  Client ann = std::move(test::multi_device(server, dir.path(), "ann", 1).front());
  const fs::path folder = dir / "new";
};

TEST_F(LinkingANewDevice, AFolderWithAnAccountIsRefusedWithoutAnyRequest) {
  test::ServerProxy proxy(server);
  fs::create_directories(folder);
  std::ofstream(folder / "state.json") << "{}";
  EXPECT_EQ(error_of([&] { begin_link(folder, proxy.url(), "ann.hs1.test"); }),
            "there's already an account here");
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_FALSE(fs::exists(folder / "link.json"));
}

// The handle is found without its blanks and "@"s, the address without its trailing slashes,
// while "link.json" keeps the address as typed; the proof left on the server is the device's
// own, for ann's account, with the HPKE key the code vouches for.
TEST_F(LinkingANewDevice, TheFirstProofReachesTheAccountsDevices) {
  const std::string typed = server.url() + "///";
  const LinkView view = begin_link(folder, typed, "  @@ann.hs1.test ");
  EXPECT_EQ(view.handle, "ann.hs1.test");
  const JsonValue stored = stored_link(folder);
  EXPECT_EQ(json::get_text(stored, "url"), typed);
  EXPECT_EQ(json::get_text(stored, "handle"), "ann.hs1.test");
  EXPECT_EQ(json::get_text(stored, "server"), "hs1.test");
  EXPECT_EQ(json::get_text(stored, "id"), ann.id);
  EXPECT_EQ(pending_link(folder)->code, view.code);

  const ParsedLinkCode code = parse_link_code(view.code);
  EXPECT_EQ(code.server, "hs1.test");
  const signed_::SignedRecord proof = newest_proof(code.device);
  ASSERT_TRUE(proof.k);
  EXPECT_EQ(*proof.k, code.device);
  EXPECT_NO_THROW(signed_::verify(proof, "link-proof", code.device));
  const JsonValue body = json::parse(proof.b);
  EXPECT_EQ(json::get_text(body, "id"), ann.id);
  const Bytes hpke = json::get_bytes(body, "hpke");
  EXPECT_EQ(hpke, json::get_bytes(stored, "hpke_pub"));
  EXPECT_EQ(identity::sha256(hpke), code.key_hash);
  EXPECT_FALSE(json::get(body, "code"));
}

// The typed code goes to the server normalised, in a second proof; "link.json" stays as it
// was. A code of the wrong length is refused before anything is sent.
TEST_F(LinkingANewDevice, TheConfirmationCodeGoesInASecondProof) {
  const LinkView view = begin_link(folder, server.url(), "ann.hs1.test");
  const identity::DeviceKey device = parse_link_code(view.code).device;
  const std::string before = raw_read(folder / "link.json");
  const std::string first = newest_proof(device).b;

  // 7 and 9 characters once normalised, and nothing at all.
  for (const std::string_view wrong : {"ABCD-EFG", "abcd efghj", "ABCD-EFGH-J", "", "--------"})
    EXPECT_EQ(error_of([&] { confirm_link(folder, wrong); }),
              "the confirmation code has 8 characters, like ABCD-1234")
        << wrong;
  EXPECT_EQ(newest_proof(device).b, first) << "a refused code was sent";

  confirm_link(folder, "abcd-efgh");
  const signed_::SignedRecord proof = newest_proof(device);
  EXPECT_NO_THROW(signed_::verify(proof, "link-proof", device));
  const JsonValue body = json::parse(proof.b);
  EXPECT_EQ(json::get_text(body, "code"), "ABCDEFGH");
  EXPECT_EQ(json::get_text(body, "id"), ann.id);
  EXPECT_EQ(json::get_bytes(body, "hpke"), json::get_bytes(stored_link(folder), "hpke_pub"));
  EXPECT_EQ(raw_read(folder / "link.json"), before);
}

// Until ann's device adds it, the new device isn't let in and keeps waiting; after the add it
// signs in as a device of ann's account, keeps the HPKE key for the bundle to come, and the
// keys in "link.json" are gone from the disk.
TEST_F(LinkingANewDevice, FinishingWaitsForTheChainThenSignsIn) {
  const LinkView view = begin_link(folder, server.url(), "ann.hs1.test");
  const Bytes hpke_priv = json::get_bytes(stored_link(folder), "hpke_priv");
  EXPECT_FALSE(finish_link(folder));
  EXPECT_TRUE(fs::exists(folder / "link.json"));
  EXPECT_FALSE(fs::exists(folder / "state.json"));
  EXPECT_TRUE(pending_link(folder));

  const identity::DeviceKey device = parse_link_code(view.code).device;
  add_to_chain(device);
  std::optional<Client> linked = finish_link(folder);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->id, ann.id);
  EXPECT_EQ(linked->device_key, device);
  EXPECT_EQ(linked->handle, "ann.hs1.test");
  EXPECT_TRUE(linked->api.token());
  EXPECT_EQ(linked->link_secret, hpke_priv);
  EXPECT_FALSE(fs::exists(folder / "link.json"));
  EXPECT_FALSE(fs::exists(folder / "link.tmp"));
  EXPECT_TRUE(fs::exists(folder / "state.json"));
  EXPECT_FALSE(pending_link(folder));
  // The new device is ann's like the first: it reads the account's proofs.
  EXPECT_NO_THROW(linked->api.request("GET", "link/proof/" + json::base64url(device)));
}

// A link begun before HPKE keys were kept still links: the older code is shown, the second
// proof carries no key, and there is no bundle key to keep.
TEST_F(LinkingANewDevice, ALinkWithoutHpkeKeysUsesTheOlderCode) {
  begin_link(folder, server.url(), "ann.hs1.test");
  JsonValue stored = stored_link(folder);
  std::erase_if(*stored.as_object(),
                [](const json::Member& m) { return m.first.starts_with("hpke_"); });
  platform::write_profile_file(folder / "link.json", json::to_text(stored));

  const auto view = pending_link(folder);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->code.find('@'), std::string::npos) << view->code;
  const ParsedLinkCode code = parse_link_code(view->code);
  EXPECT_FALSE(code.key_hash);

  confirm_link(folder, "WXYZ 2345");
  const JsonValue body = json::parse(newest_proof(code.device).b);
  EXPECT_EQ(json::get_text(body, "code"), "WXYZ2345");
  EXPECT_FALSE(json::get(body, "hpke"));

  add_to_chain(code.device);
  std::optional<Client> linked = finish_link(folder);
  ASSERT_TRUE(linked);
  EXPECT_FALSE(linked->link_secret);
  EXPECT_FALSE(fs::exists(folder / "link.json"));
}

TEST_F(LinkingANewDevice, ACorruptLinkFileShowsNothingAndCancellingIsSilent) {
  cancel_link(folder);
  begin_link(folder, server.url(), "ann.hs1.test");
  std::ofstream(folder / "link.json", std::ios::trunc) << "{\"device\":";
  EXPECT_FALSE(pending_link(folder));
  cancel_link(folder);
  EXPECT_FALSE(fs::exists(folder / "link.json"));
  cancel_link(folder);
}

}  // namespace
}  // namespace corvane::client::devices
