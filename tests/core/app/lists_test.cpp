/*
 * Checks the JSON objects that the core builds for profile cards, backup status, device linking,
 * and the lists of devices, members, unconfirmed changes and audio devices. Each test fills plain
 * structs or fields of an offline client, passes them to one conversion function and compares the
 * result with the JSON expected, including where a value is null instead of absent. The functions
 * are called directly, without the dispatcher. The profile and backup tests run a table of cases
 * over a single client, so whatever one row sets is still there for the next unless it is
 * overwritten or reset.
 */
#include "core/app/lists.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::app {
namespace {

// Comparing whole sets of keys catches a field too many as well as one missing, which checks of
// single fields can't do. The order of the keys plays no part.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

class ListObjects : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Declared after `dir` because it is built from the folder's path. "me.hs1.test" is the handle
  // that the tests expect for the client's own ID.
  client::Client client = test::offline_client(dir / "profile", "me.hs1.test");
};

TEST_F(ListObjects, ProfileObjects) {
  const std::string bob = test::fresh_identity_id();
  const std::string stranger = test::fresh_identity_id();
  // Only bob is entered among the peers. The stranger's ID stays unknown to the client, which is
  // what the last row of the table needs.
  client.peers[bob] = client::Peer{"bob.hs1.test", std::nullopt, client::PeerState::contact};
  struct Case {
    const char* name;
    std::string id;
    std::string invite;
    bool avatar;
    Json want_invite;
  };
  // An invite is "@", the handle, "::" and the card's code: "me.hs1.test" with "abc123" gives
  // "@me.hs1.test::abc123". An empty code gives null, not an address with nothing after the
  // colons.
  const std::vector<Case> cases = {
      {"own card with an invite", client.id, "abc123", true, "@me.hs1.test::abc123"},
      {"contact without invite", bob, "", false, nullptr},
      {"contact with invite", bob, "xyz", false, "@bob.hs1.test::xyz"},
      // No handle known: the ID stands in for it, in "handle" and in the invite alike.
      {"unknown person", stranger, "q1", true, "@" + stranger + "::q1"},
  };
  for (const auto& c : cases) {
    client::profiles::ProfileCard card;
    card.name = "Name";
    card.bio = "Bio";
    card.v = 9;
    card.invite = c.invite;
    // An empty object is enough: "has_avatar" tells whether the card carries an avatar, not what
    // is in it.
    if (c.avatar) card.avatar = json::JsonValue::object();
    const Json o = profile_json(client, c.id, card);
    EXPECT_EQ(keys_of(o), (std::set<std::string>{"bio", "handle", "has_avatar", "id", "invite",
                                                 "links", "name", "v"}))
        << c.name;
    EXPECT_EQ(o["id"], c.id) << c.name;
    EXPECT_EQ(o["handle"], client::handle_of(client, c.id)) << c.name;
    EXPECT_EQ(o["invite"], c.want_invite) << c.name;
    EXPECT_EQ(o["has_avatar"], c.avatar) << c.name;
    EXPECT_EQ(o["v"], 9) << c.name;
    EXPECT_EQ(o["name"], "Name") << c.name;
    EXPECT_EQ(o["bio"], "Bio") << c.name;
    // A card without links gives an empty array, so a reader can loop over it without checking for
    // null.
    EXPECT_EQ(o["links"], Json::array()) << c.name;
  }
}

TEST_F(ListObjects, EachLinkGetsItsOwnDomain) {
  const std::vector<std::string> links = {"https://Example.org/a", "http://plain.example/",
                                          "ftp://x", "https://", "https://b.example"};
  const Json want = Json::array({
      {{"domain", "example.org"}, {"url", "https://Example.org/a"}},
      {{"domain", nullptr}, {"url", "http://plain.example/"}},
      {{"domain", nullptr}, {"url", "ftp://x"}},
      {{"domain", nullptr}, {"url", "https://"}},
      {{"domain", "b.example"}, {"url", "https://b.example"}},
  });
  EXPECT_EQ(profile_links_json(links), want);

  client::profiles::ProfileCard card;
  card.links = links;
  // The same links through a whole card: `profile_json` must give the same array as the direct
  // call.
  EXPECT_EQ(profile_json(client, client.id, card)["links"], want);
}

TEST_F(ListObjects, BackupStatus) {
  identity::DeviceKey other{};
  // Stands for some other device; the cases need it to differ from the client's own key.
  other.fill(0x5a);
  struct Case {
    const char* name;
    bool on;
    std::optional<identity::DeviceKey> pointer_device;
    bool elsewhere;
  };
  // "elsewhere" takes two things at once: backup is off here, and the account's pointer names a
  // different device. With backup on, a pointer to another device doesn't count, as the first row
  // shows.
  const std::vector<Case> cases = {
      {"on, pointer names another device", true, other, false},
      {"on, pointer names this device", true, client.device_key, false},
      {"on, no pointer", true, std::nullopt, false},
      {"off, no pointer", false, std::nullopt, false},
      {"off, pointer names this device", false, client.device_key, false},
      {"off, pointer names another device", false, other, true},
  };
  for (const auto& c : cases) {
    client.backup.on = c.on;
    client.backup.last = 1'700'000'123;
    // Only the number of entries is reported, so these three give 3 and their names don't appear.
    client.backup.pending = {"a", "b", "c"};
    // The client is shared by all rows. Without the reset, the third row, which has no pointer,
    // would still see the one set by the second and report 41.
    client.account.backup.reset();
    if (c.pointer_device)
      client.account.backup = client::backup::BackupPointer{*c.pointer_device, 41};
    const Json o = backup_status(client);
    EXPECT_EQ(keys_of(o), (std::set<std::string>{"elsewhere", "last", "on", "pending", "seq"}))
        << c.name;
    EXPECT_EQ(o["on"], c.on) << c.name;
    EXPECT_EQ(o["elsewhere"], c.elsewhere) << c.name;
    // "seq" comes from the pointer and is null without one, whether backup is on or off. Both
    // branches are wrapped in `Json` because the conditional needs a common type.
    EXPECT_EQ(o["seq"], c.pointer_device ? Json(41) : Json(nullptr)) << c.name;
    EXPECT_EQ(o["last"], 1'700'000'123) << c.name;
    EXPECT_EQ(o["pending"], 3) << c.name;
  }
}

TEST_F(ListObjects, LinkInfo) {
  // The three strings are given by position, and the object gives them back unchanged under
  // "code", "qr" and "handle".
  const Json o = link_info_json(client::LinkView{"link-ABCD@hs1.test", "<svg/>", "me.hs1.test"});
  EXPECT_EQ(o, (Json{{"code", "link-ABCD@hs1.test"}, {"handle", "me.hs1.test"}, {"qr", "<svg/>"}}));
}

TEST_F(ListObjects, DeviceItemsMarkTheDeviceInUse) {
  identity::DeviceKey a{};
  identity::DeviceKey b{};
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<std::uint8_t>(i);
    // The remainder makes the bytes run from 0xf0 to 0xff and start over at index 16, hence the
    // same 32 hex digits twice below. Without it, index 16 would give 0x100, which the cast cuts
    // to 0x00. The key `a` covers the small bytes, where 10 has to be written "0a" with its
    // leading zero.
    b[i] = static_cast<std::uint8_t>(0xf0 + (i % 16));
  }
  const std::vector<client::devices::DeviceListItem> devices = {{"Laptop", a, false},
                                                                {"Device", b, true}};
  const Json list = device_item_json(devices);
  // Stops the test before the elements are read by index if the list has another length.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Json{{"key",
                            "000102030405060708090a0b0c0d0e0f"
                            "101112131415161718191a1b1c1d1e1f"},
                           {"name", "Laptop"},
                           {"this_device", false}}));
  EXPECT_EQ(list[1]["key"],
            "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
            "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(list[1]["this_device"], true);
  // No devices gives an empty array, not null.
  EXPECT_EQ(device_item_json({}), Json::array());
}

TEST_F(ListObjects, MemberItemsMarkTheOwnRow) {
  const std::string bob = test::fresh_identity_id();
  // The own row comes second, so "me" has to follow from the ID and not from the position.
  const std::vector<client::groups::GroupMember> members = {
      {bob, "bob", 3, 1, true, true},
      {client.id, "me.hs1.test", 1, 0, false, false},
  };
  const Json list = member_item_json(members, client.id);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Json{{"admin", true},
                           {"contact", true},
                           {"devices", 3},
                           {"handle", "bob"},
                           {"id", bob},
                           {"me", false},
                           {"since", 1}}));
  EXPECT_EQ(list[1], (Json{{"admin", false},
                           {"contact", false},
                           {"devices", 1},
                           {"handle", "me.hs1.test"},
                           {"id", client.id},
                           {"me", true},
                           {"since", 0}}));
  // "me" compares bytes: an ID differing only in case is someone else.
  std::string upper = client.id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(member_item_json(members, upper)[1]["me"], false);
}

TEST_F(ListObjects, ResignAndAudioItemsKeepTheirOrder) {
  // The later time comes first, so a conversion that sorted by "ts" would swap the rows and fail.
  const std::vector<client::moving::UnconfirmedChange> changes = {
      {"Your move to hs2.test", 20}, {"Adding the device \"Phone\"", 10}};
  EXPECT_EQ(resign_item_json(changes),
            Json::array({{{"ts", 20}, {"what", "Your move to hs2.test"}},
                         {{"ts", 10}, {"what", "Adding the device \"Phone\""}}}));
  // The ID and the name differ in both rows, which shows that neither is used in place of the
  // other. "default" follows the row's own flag.
  const std::vector<AudioDeviceRow> devices = {{"ALSA: Default Audio Device", "Default", true},
                                               {"ALSA: USB", "USB headset", false}};
  EXPECT_EQ(
      audio_device_item_json(devices),
      Json::array({{{"default", true}, {"id", "ALSA: Default Audio Device"}, {"name", "Default"}},
                   {{"default", false}, {"id", "ALSA: USB"}, {"name", "USB headset"}}}));
}

}  // namespace
}  // namespace corvane::app
