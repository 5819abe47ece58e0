// Linking new devices to an account, both sides through the operations the user's clicks run
// and every device's real inbox pass: Ann on hs1 has a contact, a group and history; a laptop
// links with a typed confirmation code, a tablet with a scanned code; each must end up with
// the same contacts, account key, history and groups as her first device and talk with Bob
// in both chats. Then the tablet is removed and reads nothing more, and a device waiting for
// its bundle refuses bundles it shouldn't take, and one whose history the server can't hand
// out yet takes it whole on a later pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>

#include "core/client/content/content.h"
#include "core/client/devices/approval.h"
#include "core/client/devices/chain.h"
#include "core/client/devices/codes.h"
#include "core/client/devices/link.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_chat.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using test::bodies;
using test::error_of;

std::set<std::string> contacts_of(const Client& c) {
  std::set<std::string> out;
  for (const auto& [id, peer] : c.peers)
    if (peer.state == PeerState::contact) out.insert(id);
  return out;
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether `viewer` sees the device among the group's members.
bool has_device(Client& viewer, const Bytes& group, const identity::DeviceKey& device) {
  for (const auto& m : mls::group_members(viewer.mls, group))
    if (m.device_key == Bytes(device.begin(), device.end())) return true;
  return false;
}

bool in_group(Client& c, const Bytes& group) { return has_device(c, group, c.device_key); }

class Linking : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    test::become_contacts(ann.client, bob.client);
    test::become_contacts(ann.client, cat.client);
    test::know_each_other({&ann.client, &bob.client, &cat.client});
    for (Client* a : {&ann.client, &bob.client, &cat.client})
      for (Client* b : {&ann.client, &bob.client, &cat.client})
        a->chain_homes[b->id] = b->handle.substr(b->handle.find('.') + 1);
    group = test::make_group_chat(ann.client, {&bob.client, &cat.client});
    group_chat = test::group_key(group);
    content::send_text(ann.client, direct, "hello Bob");
    content::send_text(bob.client, "d:" + ann.id, "hi Ann");
    content::send_text(ann.client, group_chat, "hello group");
    content::send_text(bob.client, group_chat, "hi group");
    test::sync_until_quiet({&ann.client, &bob.client, &cat.client});
    ASSERT_TRUE(holds(bodies(ann.client, direct), "hi Ann"));
    ASSERT_TRUE(holds(bodies(ann.client, group_chat), "hi group"));
  }
  void TearDown() override { platform::set_clock_offset(0); }

  // The code as a user might type it: lower case, a blank for the dash.
  static std::string typed_sloppily(const std::string& code) {
    std::string out;
    for (char ch : code) out += ch == '-' ? ' ' : static_cast<char>(std::tolower(ch));
    return out;
  }

  // The new device holds what Ann's first device holds and talks with Bob in both chats.
  void expect_like_ann(Client& device, std::vector<Client*> everyone, const std::string& tag) {
    SCOPED_TRACE(tag);
    ASSERT_TRUE(device.account_key);
    EXPECT_TRUE(*device.account_key == *ann.client.account_key);
    EXPECT_FALSE(device.link_secret);
    EXPECT_EQ(contacts_of(device), contacts_of(ann.client));
    // The history came in the bundle: the old lines are in its chats.
    EXPECT_TRUE(holds(bodies(device, direct), "hello Bob"));
    EXPECT_TRUE(holds(bodies(device, direct), "hi Ann"));
    EXPECT_TRUE(holds(bodies(device, group_chat), "hello group"));
    EXPECT_TRUE(holds(bodies(device, group_chat), "hi group"));
    // The groups came by Welcome from the device sync.
    ASSERT_TRUE(device.chats.contains(group_chat));
    EXPECT_FALSE(device.chats.at(group_chat).left);
    EXPECT_TRUE(in_group(device, group));
    ASSERT_TRUE(device.chats.contains(direct) && device.chats.at(direct).group);
    EXPECT_TRUE(in_group(device, *device.chats.at(direct).group));

    content::send_text(bob.client, group_chat, "to the group, " + tag);
    content::send_text(bob.client, "d:" + ann.id, "to Ann, " + tag);
    content::send_text(device, group_chat, "from Ann's " + tag);
    content::send_text(device, direct, "to Bob from Ann's " + tag);
    test::sync_until_quiet(everyone);
    EXPECT_TRUE(holds(bodies(device, group_chat), "to the group, " + tag));
    EXPECT_TRUE(holds(bodies(device, direct), "to Ann, " + tag));
    EXPECT_TRUE(holds(bodies(bob.client, group_chat), "from Ann's " + tag));
    EXPECT_TRUE(holds(bodies(bob.client, "d:" + ann.id), "to Bob from Ann's " + tag));
    EXPECT_TRUE(holds(bodies(ann.client, group_chat), "from Ann's " + tag));
  }

  // A new device of Ann's, through `url`, on the chain but without its bundle: the approving
  // device had no account key at hand when it tried to send it. `approval` is kept for the
  // retry that sends the genuine bundle.
  Client waiting_device(const fs::path& folder, const std::string& url,
                        std::optional<devices::PendingApproval>& approval) {
    const LinkView shown = devices::begin_link(folder, url, ann.handle);
    approval = devices::start_approval(ann.client, shown.code, "Phone", true);
    const crypto::Secret key = *ann.client.account_key;
    ann.client.account_key.reset();
    EXPECT_NE(error_of([&] { devices::finish_approval(ann.client, *approval); }), "");
    ann.client.account_key = key;
    std::optional<Client> device = devices::finish_link(folder);
    if (!device || !device->link_secret) throw std::runtime_error("the device didn't link");
    return std::move(*device);
  }

  // The device's HPKE key, as it left it on the server for anyone there to see.
  Bytes hpke_key_of(const devices::PendingApproval& approval) {
    const JsonValue answer =
        ann.client.api.request("GET", "link/proof/" + json::base64url(approval.device));
    return json::get_bytes(json::parse(signed_::parse(*json::get(answer, "proof")).b), "hpke");
  }

  // Puts a link delivery into Ann's inbox as her server would, sender and all.
  void inject_bundle(std::span<const std::uint8_t> hpke, const std::string& plain) {
    const Bytes data = mls::hpke_seal(
        hpke, "quendary link bundle",
        std::span(reinterpret_cast<const std::uint8_t*>(ann.id.data()), ann.id.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    JsonValue delivery = JsonValue::object();
    delivery.set("id", JsonValue::bytes(crypto::random_bytes(16)));
    delivery.set("from", ann.id);
    delivery.set("kind", "link");
    delivery.set("to", json::Array{JsonValue(ann.id)});
    delivery.set("data", JsonValue::bytes(data));
    JsonValue body = JsonValue::object();
    body.set("account", ann.id);
    body.set("delivery", delivery);
    ASSERT_EQ(servers.hs1.admin("inject", body).first, 200);
  }

  test::TempDir dir;
  test::TwoServers servers;
  Registration ann = register_account(dir / "ann", servers.hs1.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", servers.hs2.url(), "bob", std::nullopt);
  Registration cat = register_account(dir / "cat", servers.hs2.url(), "cat", std::nullopt);
  std::string direct = "d:" + bob.id;
  Bytes group;
  std::string group_chat;
};

TEST_F(Linking, ALaptopByTypedCodeAndATabletByScanBecomeAnnsDevicesAndTheTabletCanBeRemoved) {
  // The laptop: the code read off its screen and typed, the confirmation code typed back.
  const fs::path laptop_folder = dir / "ann-laptop";
  const LinkView shown = devices::begin_link(laptop_folder, servers.hs1.url(), ann.handle);
  const devices::PendingApproval approval =
      devices::start_approval(ann.client, shown.code, "Laptop", false);
  ASSERT_EQ(approval.code.size(), 9u);
  EXPECT_FALSE(devices::finish_approval(ann.client, approval));
  EXPECT_FALSE(devices::finish_link(laptop_folder));

  std::string wrong = devices::confirmation_code();
  while (devices::normalize_code(wrong) == devices::normalize_code(approval.code))
    wrong = devices::confirmation_code();
  devices::confirm_link(laptop_folder, wrong);
  EXPECT_EQ(error_of([&] { devices::finish_approval(ann.client, approval); }),
            "the code typed on the new device doesn't match " + approval.code +
                "; check it and try again there");
  EXPECT_FALSE(devices::finish_link(laptop_folder));

  devices::confirm_link(laptop_folder, typed_sloppily(approval.code));
  ASSERT_TRUE(devices::finish_approval(ann.client, approval));
  std::optional<Client> laptop = devices::finish_link(laptop_folder);
  ASSERT_TRUE(laptop);
  ASSERT_TRUE(laptop->link_secret);
  test::sync_until_quiet({&ann.client, &*laptop, &bob.client, &cat.client});
  expect_like_ann(*laptop, {&ann.client, &*laptop, &bob.client, &cat.client}, "laptop");

  // The tablet: its code scanned, so there is nothing to type and the first proof will do.
  const fs::path tablet_folder = dir / "ann-tablet";
  const LinkView scanned = devices::begin_link(tablet_folder, servers.hs1.url(), ann.handle);
  const devices::PendingApproval scan =
      devices::start_approval(ann.client, scanned.code, "Tablet", true);
  EXPECT_TRUE(scan.code.empty());
  ASSERT_TRUE(devices::finish_approval(ann.client, scan));
  std::optional<Client> tablet = devices::finish_link(tablet_folder);
  ASSERT_TRUE(tablet);
  const std::vector<Client*> all{&ann.client, &*laptop, &*tablet, &bob.client, &cat.client};
  test::sync_until_quiet(all);
  expect_like_ann(*tablet, all, "tablet");

  for (Client* device : {&ann.client, &*laptop, &*tablet}) {
    const auto rows = devices::list_devices(*device);
    std::multiset<std::string> names;
    std::size_t mine = 0;
    for (const auto& row : rows) {
      names.insert(row.name);
      if (row.this_device) {
        ++mine;
        EXPECT_EQ(row.key, device->device_key);
      }
    }
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(names.count("Laptop"), 1u);
    EXPECT_EQ(names.count("Tablet"), 1u);
    EXPECT_EQ(mine, 1u);
  }

  // The tablet is removed; the housekeeping takes it out of both chats.
  devices::remove_device(ann.client, tablet->device_key);
  const std::vector<Client*> staying{&ann.client, &*laptop, &bob.client, &cat.client};
  test::sync_until_quiet(staying);
  for (Client* viewer : {&ann.client, &bob.client}) {
    EXPECT_FALSE(has_device(*viewer, group, tablet->device_key));
    EXPECT_FALSE(has_device(*viewer,
                            *viewer->chats.at(viewer == &ann.client ? direct : "d:" + ann.id).group,
                            tablet->device_key));
  }
  EXPECT_EQ(devices::list_devices(ann.client).size(), 2u);
  content::send_text(bob.client, group_chat, "after the tablet went");
  content::send_text(bob.client, "d:" + ann.id, "directly, after the tablet went");
  test::sync_until_quiet(staying);
  for (Client* device : {&ann.client, &*laptop}) {
    EXPECT_TRUE(holds(bodies(*device, group_chat), "after the tablet went"));
    EXPECT_TRUE(holds(bodies(*device, direct), "directly, after the tablet went"));
  }
  try {
    test::sync_once(*tablet);
  } catch (const Error&) {
    // A removed device may not even sign in any more.
  }
  EXPECT_FALSE(holds(bodies(*tablet, group_chat), "after the tablet went"));
  EXPECT_FALSE(holds(bodies(*tablet, direct), "directly, after the tablet went"));
}

// A device added to the chain whose bundle couldn't be sent yet waits with its link secret.
// Items the server hands it as link bundles, from another account or sealed to another key,
// are refused with a note and leave it exactly as it was; the real bundle then comes.
TEST_F(Linking, AWaitingDeviceRefusesBundlesItShouldNotTake) {
  const fs::path folder = dir / "ann-phone";
  const LinkView shown = devices::begin_link(folder, servers.hs1.url(), ann.handle);
  const devices::PendingApproval approval =
      devices::start_approval(ann.client, shown.code, "Phone", true);
  // Without the account key in hand the approving device adds the phone but sends nothing.
  const crypto::Secret key = *ann.client.account_key;
  ann.client.account_key.reset();
  EXPECT_NE(error_of([&] { devices::finish_approval(ann.client, approval); }), "");
  ann.client.account_key = key;
  std::optional<Client> phone = devices::finish_link(folder);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->link_secret);

  // The phone's HPKE key, as it left it on the server.
  const JsonValue answer =
      ann.client.api.request("GET", "link/proof/" + json::base64url(approval.device));
  const Bytes hpke =
      json::get_bytes(json::parse(signed_::parse(*json::get(answer, "proof")).b), "hpke");
  JsonValue bundle = JsonValue::object();
  bundle.set("id", ann.id);
  bundle.set("contacts", json::Array{JsonValue(cat.id)});
  bundle.set("groups", json::Array{});
  bundle.set("account-key", JsonValue::bytes(crypto::random_bytes(16)));
  const std::string plain = json::to_text(bundle);
  const auto seal = [&](std::span<const std::uint8_t> to) {
    return mls::hpke_seal(
        to, "quendary link bundle",
        std::span(reinterpret_cast<const std::uint8_t*>(ann.id.data()), ann.id.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  };
  const auto inject = [&](const std::string& from, const Bytes& data) {
    JsonValue delivery = JsonValue::object();
    delivery.set("id", JsonValue::bytes(crypto::random_bytes(16)));
    delivery.set("from", from);
    delivery.set("kind", "link");
    delivery.set("to", json::Array{JsonValue(ann.id)});
    delivery.set("data", JsonValue::bytes(data));
    JsonValue body = JsonValue::object();
    body.set("account", ann.id);
    body.set("delivery", delivery);
    ASSERT_EQ(servers.hs1.admin("inject", body).first, 200);
  };
  inject(bob.id, seal(hpke));
  inject(ann.id, seal(mls::hpke_keypair().public_key));

  const auto peers_before = phone->peers;
  const auto notes = test::notes_of(test::sync_once(*phone));
  ASSERT_EQ(notes.size(), 2u) << testing::PrintToString(notes);
  EXPECT_EQ(notes[0], "skipped an item: a link bundle from another account");
  EXPECT_TRUE(notes[1].starts_with("skipped an item: ")) << notes[1];
  EXPECT_TRUE(phone->link_secret);
  EXPECT_FALSE(phone->account_key);
  EXPECT_EQ(phone->peers, peers_before);

  // The approval tried again adds no second entry and sends the real bundle.
  ASSERT_TRUE(devices::finish_approval(ann.client, approval));
  EXPECT_EQ(devices::list_devices(ann.client).size(), 2u);
  test::sync_until_quiet({&ann.client, &*phone, &bob.client, &cat.client});
  ASSERT_TRUE(phone->account_key);
  EXPECT_TRUE(*phone->account_key == key);
  EXPECT_FALSE(phone->link_secret);
}

// Ann's server has seen the phone's HPKE key and writes every delivery's sender itself, so it
// can seal a bundle of its own making; and a bundle signed by Ann's device may still be broken.
// Each is refused whole with a note, the phone takes nothing of it and keeps its link secret,
// and the genuine bundle that follows brings the account key and the history.
TEST_F(Linking, ForgedOrBrokenBundlesAreRefusedAndTheGenuineOneIsStillTaken) {
  std::optional<devices::PendingApproval> approval;
  Client phone = waiting_device(dir / "ann-phone", servers.hs1.url(), approval);
  const Bytes hpke = hpke_key_of(*approval);

  // The server's own account key and a contact it plants.
  const std::string planted = test::fresh_identity_id();
  JsonValue forged = JsonValue::object();
  forged.set("id", ann.id);
  forged.set("contacts", json::Array{JsonValue(planted)});
  forged.set("groups", json::Array{});
  forged.set("account-key", JsonValue::bytes(crypto::random_bytes(16)));
  inject_bundle(hpke, json::to_text(forged));
  inject_bundle(
      hpke, signed_::to_text(signed_::sign("link-bundle", forged, crypto::ed25519::generate())));
  // Ann's own device, with a history that names no file.
  JsonValue broken = forged;
  broken.set("history", json::Array{JsonValue(5)});
  inject_bundle(hpke, signed_::to_text(signed_::sign("link-bundle", broken, ann.client.device)));

  const auto peers_before = phone.peers;
  const auto notes = test::notes_of(test::sync_once(phone));
  ASSERT_EQ(notes.size(), 3u) << testing::PrintToString(notes);
  EXPECT_TRUE(notes[0].starts_with("skipped an item: signed: ")) << notes[0];
  EXPECT_EQ(notes[1],
            "skipped an item: a link bundle signed by a device that isn't on the account");
  EXPECT_TRUE(notes[2].starts_with("skipped an item: ")) << notes[2];
  EXPECT_TRUE(phone.link_secret);
  EXPECT_FALSE(phone.link_bundle);
  EXPECT_FALSE(phone.account_key);
  EXPECT_EQ(phone.peers, peers_before);
  EXPECT_TRUE(bodies(phone, direct).empty());

  ASSERT_TRUE(devices::finish_approval(ann.client, *approval));
  test::sync_until_quiet({&ann.client, &phone, &bob.client, &cat.client});
  ASSERT_TRUE(phone.account_key);
  EXPECT_TRUE(*phone.account_key == *ann.client.account_key);
  EXPECT_FALSE(phone.link_secret);
  EXPECT_FALSE(phone.peers.contains(planted));
  EXPECT_EQ(contacts_of(phone), contacts_of(ann.client));
  EXPECT_TRUE(holds(bodies(phone, direct), "hi Ann"));
  EXPECT_TRUE(holds(bodies(phone, group_chat), "hi group"));
}

// The phone's server answers the history file's download with 404, then with 503: the bundle
// waits, nothing of it taken in and the link secret kept, until a pass can fetch it whole.
TEST_F(Linking, ABundleWhoseHistoryCantBeFetchedYetIsTakenWholeOnALaterPass) {
  test::ServerProxy proxy(servers.hs1);
  std::atomic<int> media_status = 404;
  proxy.set_before([&](const test::StubRequest& r) -> std::optional<test::StubResponse> {
    const int status = media_status.load();
    if (status == 0 || r.method != "GET" || r.target.find("/media/") == std::string::npos)
      return std::nullopt;
    return test::StubResponse{status, R"({"error":"unavailable"})", {}, std::nullopt};
  });
  std::optional<devices::PendingApproval> approval;
  Client phone = waiting_device(dir / "ann-phone", proxy.url(), approval);
  ASSERT_TRUE(devices::finish_approval(ann.client, *approval));

  const auto peers_before = phone.peers;
  for (const int status : {404, 503}) {
    media_status = status;
    const auto notes = test::notes_of(test::sync_once(phone));
    ASSERT_EQ(notes.size(), 1u) << status << ": " << testing::PrintToString(notes);
    EXPECT_TRUE(notes[0].starts_with("the link bundle waits for the next pass: "))
        << status << ": " << notes[0];
    EXPECT_TRUE(phone.link_secret) << status;
    EXPECT_TRUE(phone.link_bundle) << status;
    EXPECT_FALSE(phone.account_key) << status;
    EXPECT_EQ(phone.peers, peers_before) << status;
    EXPECT_TRUE(bodies(phone, direct).empty()) << status;
  }

  media_status = 0;
  test::sync_until_quiet({&ann.client, &phone, &bob.client, &cat.client});
  ASSERT_TRUE(phone.account_key);
  EXPECT_TRUE(*phone.account_key == *ann.client.account_key);
  EXPECT_FALSE(phone.link_secret);
  EXPECT_FALSE(phone.link_bundle);
  EXPECT_EQ(contacts_of(phone), contacts_of(ann.client));
  EXPECT_TRUE(holds(bodies(phone, direct), "hello Bob"));
  EXPECT_TRUE(holds(bodies(phone, group_chat), "hello group"));
}

}  // namespace
}  // namespace corvane::client
