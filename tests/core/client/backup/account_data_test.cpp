/*
 * Checks how an account's data document is turned into JSON text and read back. Writing has one
 * exact form, while reading is lenient in some places and strict in others: unsuitable folder
 * members, nicknames and top-level shapes are dropped, but a folder without a text name or a
 * damaged backup pointer is refused. The refusal tests pin both the message and the order in which
 * values are checked, because a text with two faults reports the first one.
 */
#include "core/client/backup/account_data.h"

#include <gtest/gtest.h>

namespace corvane::client::backup {
namespace {

using json::JsonValue;

identity::DeviceKey device_of(std::uint8_t fill) {
  identity::DeviceKey k;
  k.fill(fill);
  return k;
}

AccountData full_document() {
  AccountData d;
  d.backup = BackupPointer{device_of(7), 42};
  d.folders = {{"Work", {"d:qd:b", "g:xyz"}}, {"Empty", {}}};
  d.settings = JsonValue::object();
  d.settings.set("theme", "dark");
  // Entered out of order on purpose, so the expected text shows that nicknames are written sorted
  // by ID.
  d.nicknames = {{"qd:b", "Bee"}, {"qd:a", "Ay"}};
  return d;
}

TEST(AccountData, WritesCanonicalTextThatReadsBack) {
  const AccountData d = full_document();
  const std::string text = account_data_json(d);
  // Object keys come out in sorted order at each level, so backup precedes folders and members
  // precedes name. Folders and their members keep the order they were given, and an empty folder
  // still writes its empty list.
  EXPECT_EQ(text, "{\"backup\":{\"device\":\"" + json::base64url(device_of(7)) +
                      "\",\"seq\":42},\"folders\":[{\"members\":[\"d:qd:b\",\"g:xyz\"],\"name\":"
                      "\"Work\"},{\"members\":[],\"name\":\"Empty\"}],\"nicknames\":{\"qd:a\":"
                      "\"Ay\",\"qd:b\":\"Bee\"},\"settings\":{\"theme\":\"dark\"}}");
  EXPECT_EQ(read_account_data(text), d);

  // Without a pointer the backup member is left out altogether, while the other three are written
  // even when empty.
  EXPECT_EQ(account_data_json(AccountData{}), "{\"folders\":[],\"nicknames\":{},\"settings\":{}}");
  EXPECT_EQ(read_account_data(account_data_json(AccountData{})), AccountData{});
}

TEST(AccountData, SettingsThatArentAnObjectAreReadAsTheyAreAndWrittenAsEmpty) {
  const AccountData d = read_account_data("{\"settings\":5}");
  EXPECT_EQ(d.settings, JsonValue(5));
  EXPECT_EQ(account_data_json(d), "{\"folders\":[],\"nicknames\":{},\"settings\":{}}");
}

TEST(AccountData, ReadsOptionalMembersLeniently) {
  struct Case {
    const char* name;
    std::string text;
    AccountData want;
  };
  AccountData members_filtered;
  // From the list x, 1, null, y, [z] the two texts survive in order. B has a text where the list
  // should be and C has no list, and both remain as empty folders.
  members_filtered.folders = {{"A", {"x", "y"}}, {"B", {}}, {"C", {}}};
  AccountData nicknames_filtered;
  nicknames_filtered.nicknames = {{"qd:a", "Ay"}};
  AccountData null_settings;
  // An explicit null is kept as null, which differs from the empty document's settings, so a
  // reader can tell the two apart until the document is written again.
  null_settings.settings = JsonValue();
  AccountData text_device;
  text_device.backup = BackupPointer{device_of(3), 0};
  // The first text holds a folder with a numeric name, which would be refused if it were read. The
  // array around it means it never is.
  const Case cases[] = {
      {"top level an array", "[{\"folders\":[{\"name\":1}]}]", {}},
      {"top level a number", "5", {}},
      {"empty object", "{}", {}},
      {"folders not an array", "{\"folders\":{\"name\":\"A\"}}", {}},
      {"nicknames not an object", "{\"nicknames\":[\"qd:a\",\"Ay\"]}", {}},
      {"member texts only",
       "{\"folders\":[{\"name\":\"A\",\"members\":[\"x\",1,null,\"y\",[\"z\"]]},"
       "{\"name\":\"B\",\"members\":\"x\"},{\"name\":\"C\"}]}",
       members_filtered},
      {"nickname texts only", "{\"nicknames\":{\"qd:a\":\"Ay\",\"qd:b\":7,\"qd:c\":null}}",
       nicknames_filtered},
      {"settings null", "{\"settings\":null}", null_settings},
      {"device as base64url text",
       "{\"backup\":{\"device\":\"" + json::base64url(device_of(3)) + "\",\"seq\":0}}",
       text_device},
  };
  for (const Case& c : cases) EXPECT_EQ(read_account_data(c.text), c.want) << c.name;
}

TEST(AccountData, RefusesTheFirstDamagedValueInOrder) {
  // The expected parse failure is taken from the parser itself, so this test needs no change when
  // the parser words its message differently.
  std::string parse_error;
  bool parse_composed = false;
  try {
    json::parse("{\"folders\":[}");
  } catch (const Error& e) {
    parse_error = e.message();
    parse_composed = e.is_composed();
  }
  const std::string device = "\"device\":\"" + json::base64url(device_of(1)) + "\"";
  const std::string short_device = "\"device\":\"" + json::base64url(Bytes(31, 1)) + "\"";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    // Messages that carry a field name count as composed, while the fixed text "bad backup device"
    // doesn't.
    bool composed;
  };
  // Folders are read before the backup, and the device before the sequence number. So a folder
  // named 1 hides the backup of 5, and a 31-byte device is reported although seq is missing too.
  // Lengths 31 and 33 lie on either side of the 32 bytes a device key has.
  const Case cases[] = {
      {"not JSON", "{\"folders\":[}", parse_error, parse_composed},
      {"folder not an object", "{\"folders\":[\"Work\"]}", "missing text field \"name\"", true},
      {"folder name a number, before a bad backup",
       "{\"folders\":[{\"name\":\"A\"},{\"name\":1}],\"backup\":5}", "missing text field \"name\"",
       true},
      {"folder without a name", "{\"folders\":[{\"members\":[]}]}", "missing text field \"name\"",
       true},
      {"backup null", "{\"backup\":null}", "missing byte field \"device\"", true},
      {"backup an array", "{\"backup\":[]}", "missing byte field \"device\"", true},
      {"no device, before no seq", "{\"backup\":{}}", "missing byte field \"device\"", true},
      {"device a number", "{\"backup\":{\"device\":1,\"seq\":1}}", "missing byte field \"device\"",
       true},
      {"device padded base64url",
       "{\"backup\":{\"device\":\"" + json::base64url(device_of(1)) + "=\",\"seq\":1}}",
       "missing byte field \"device\"", true},
      {"device of 31 bytes, before no seq", "{\"backup\":{" + short_device + "}}",
       "bad backup device", false},
      {"device of 33 bytes",
       "{\"backup\":{\"device\":\"" + json::base64url(Bytes(33, 1)) + "\",\"seq\":1}}",
       "bad backup device", false},
      {"no seq", "{\"backup\":{" + device + "}}", "missing uint field \"seq\"", true},
      {"seq as text", "{\"backup\":{" + device + ",\"seq\":\"1\"}}", "missing uint field \"seq\"",
       true},
      {"negative seq", "{\"backup\":{" + device + ",\"seq\":-1}}", "field \"seq\" isn't a uint",
       true},
  };
  for (const Case& c : cases) {
    try {
      read_account_data(c.text);
      // Without this a text that is wrongly accepted would pass unnoticed, since the checks sit in
      // the catch block.
      ADD_FAILURE() << c.name << ": read";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
      EXPECT_EQ(e.is_composed(), c.composed) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::client::backup
