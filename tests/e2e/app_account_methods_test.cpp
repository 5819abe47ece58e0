// The account methods as the interface calls them, through `app::dispatch` against real test
// servers: an account is registered, looked at, given settings and a backup, linked to a
// second device, re-signed, moved to another homeserver, recovered on a new folder and
// imported into another. Every answer's shape is checked: its exact members and their types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "core/app/dispatch.h"
#include "core/app/me.h"
#include "core/client/handles/handles.h"
#include "core/platform/clock.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::app {
namespace {

using Keys = std::set<std::string>;

Keys keys_of(const Json& o) {
  Keys out;
  if (o.is_object())
    for (const auto& [k, v] : o.items()) out.insert(k);
  return out;
}

// The value of a call that must work; a failure is reported with the method's name.
Json ok(AppCore& core, std::string_view method, const Json& args = Json::object()) {
  const CommandResult r = dispatch(core, method, args);
  if (!r.ok()) {
    ADD_FAILURE() << method << " " << args.dump() << " failed: " << r.error();
    return nullptr;
  }
  return r.value();
}

std::string error_of(AppCore& core, std::string_view method, const Json& args = Json::object()) {
  const CommandResult r = dispatch(core, method, args);
  return r.ok() ? "" : r.error();
}

// The me object of the core's client, whose handle and server the caller expects.
#define EXPECT_ME(me, core, handle, server)                                                       \
  do {                                                                                            \
    const Json answer = (me);                                                                     \
    ASSERT_TRUE((core).client);                                                                   \
    EXPECT_EQ(answer, (Json{{"handle", handle}, {"id", (core).client->id}, {"server", server}})); \
  } while (false)

void expect_link_info(const Json& info, const std::string& handle) {
  EXPECT_EQ(keys_of(info), (Keys{"code", "handle", "qr"})) << info.dump();
  EXPECT_TRUE(info.value("code", "").starts_with("link-")) << info.dump();
  EXPECT_EQ(info.value("handle", ""), handle);
  EXPECT_NE(info.value("qr", "").find("<svg"), std::string::npos);
}

// Checks the device list's shape and answers the names, this device's first.
std::vector<std::string> device_names(const Json& list) {
  std::vector<std::string> names;
  EXPECT_TRUE(list.is_array()) << list.dump();
  for (const Json& d : list) {
    EXPECT_EQ(keys_of(d), (Keys{"key", "name", "this_device"})) << d.dump();
    EXPECT_EQ(d.value("key", "").size(), 64u);
    EXPECT_TRUE(d["this_device"].is_boolean());
    const std::string name = d.value("name", "");
    if (d.value("this_device", false))
      names.insert(names.begin(), name);
    else
      names.push_back(name);
  }
  return names;
}

const std::string passphrase = "quartz lantern orbit meadow violet tundra";

// Two homeservers that know each other, so that an account can move between them.
class AccountMethods : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }
  void TearDown() override { platform::set_clock_offset(0); }

  std::uint16_t port1 = test::RunningServer::free_port();
  std::uint16_t port2 = test::RunningServer::free_port();
  test::RunningServer hs2{{"--listen", "127.0.0.1:" + std::to_string(port2), "--name", "hs2.test",
                           "--peer", "hs1.test=http://127.0.0.1:" + std::to_string(port1)}};
  test::RunningServer hs1{{"--listen", "127.0.0.1:" + std::to_string(port1), "--name", "hs1.test",
                           "--peer", "hs2.test=" + hs2.url()}};
  test::TempDir dir;
  AppCore ann{dir / "ann"};

  // Registers Ann on hs1 and answers her recovery words.
  std::string register_ann() {
    const Json made =
        ok(ann, "register",
           {{"invite", "   "}, {"server", "  " + hs1.url() + "\n"}, {"name", " ann "}});
    EXPECT_EQ(keys_of(made), (Keys{"handle", "id", "recovery_words"})) << made.dump();
    return made.value("recovery_words", "");
  }
};

TEST_F(AccountMethods, RegisterInstallsTheAccountAndAFailedOneKeepsIt) {
  EXPECT_TRUE(ok(ann, "me").is_null());
  const Json made =
      ok(ann, "register",
         {{"invite", "\t "}, {"server", " " + hs1.url() + " "}, {"name", "\u00a0ann\u3000"}});
  ASSERT_TRUE(ann.client);
  EXPECT_EQ(made["handle"], "ann.hs1.test");
  EXPECT_EQ(made["id"], ann.client->id);
  const std::string words = made.value("recovery_words", "");
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 11) << words;
  EXPECT_EQ(words.find("  "), std::string::npos);
  EXPECT_ME(ok(ann, "me"), ann, "ann.hs1.test", hs1.url());

  const std::string id = ann.client->id;
  EXPECT_EQ(error_of(ann, "register", {{"name", "bob"}}), "missing argument \"server\"");
  EXPECT_NE(error_of(ann, "register", {{"server", hs1.url()}, {"name", "bob"}}), "");
  EXPECT_NE(error_of(ann, "register",
                     {{"invite", "no such invite"}, {"server", hs1.url()}, {"name", "cat"}}),
            "");
  ASSERT_TRUE(ann.client);
  EXPECT_EQ(ann.client->id, id);
  EXPECT_ME(ok(ann, "me"), ann, "ann.hs1.test", hs1.url());
}

TEST_F(AccountMethods, AccountDataSettingsAndBackups) {
  const std::string words = register_ann();
  ASSERT_TRUE(ann.client);

  const Json account = ok(ann, "account");
  EXPECT_EQ(keys_of(account), (Keys{"backup", "recoverable", "settings"})) << account.dump();
  EXPECT_EQ(keys_of(account["backup"]), (Keys{"elsewhere", "last", "on", "pending", "seq"}));
  EXPECT_EQ(account["backup"]["on"], false);
  EXPECT_TRUE(account["backup"]["seq"].is_null());
  EXPECT_EQ(account["recoverable"], true);
  EXPECT_EQ(account["settings"], Json::object());

  EXPECT_TRUE(ok(ann, "set_settings", {{"settings", {{"theme", "dark"}, {"n", 3}}}}).is_null());
  EXPECT_EQ(ok(ann, "account")["settings"], (Json{{"n", 3}, {"theme", "dark"}}));
  EXPECT_TRUE(ok(ann, "set_settings").is_null());  // without settings: an empty object
  EXPECT_EQ(ok(ann, "account")["settings"], Json::object());
  EXPECT_EQ(error_of(ann, "set_settings", {{"settings", 5}}), "settings are an object");
  EXPECT_EQ(error_of(ann, "set_settings", {{"settings", nullptr}}), "settings are an object");

  const Json suggested = ok(ann, "suggest_passphrase");
  EXPECT_TRUE(suggested.is_string());
  const Json weak = ok(ann, "passphrase_strength", {{"passphrase", "ann.hs1.test"}});
  const Json strong = ok(ann, "passphrase_strength", {{"passphrase", passphrase}});
  ASSERT_TRUE(weak.is_number_integer() && strong.is_number_integer());
  EXPECT_LT(weak.get<int>(), strong.get<int>());

  EXPECT_EQ(error_of(ann, "backup_now"), "the backup is off");
  EXPECT_NE(error_of(ann, "enable_backup", {{"passphrase", "ann.hs1.test"}}), "");
  EXPECT_TRUE(ok(ann, "enable_backup", {{"passphrase", passphrase}}).is_null());
  const Json on = ok(ann, "account")["backup"];
  EXPECT_EQ(on["on"], true);
  EXPECT_EQ(on["elsewhere"], false);
  EXPECT_TRUE(on["seq"].is_number_unsigned()) << on.dump();
  EXPECT_TRUE(on["last"].is_number_unsigned()) << on.dump();
  EXPECT_EQ(on["pending"], 0);

  EXPECT_TRUE(ok(ann, "backup_now").is_null());
  const std::string changed = passphrase + " again";
  EXPECT_TRUE(ok(ann, "change_backup_passphrase", {{"passphrase", changed}}).is_null());
  // "" and blanks mean no passphrase: the held account key opens the backup.
  for (const Json& args : {Json{{"passphrase", ""}}, Json{{"passphrase", "  "}}, Json::object()}) {
    const Json restored = ok(ann, "restore_backup", args);
    EXPECT_TRUE(restored.is_number_unsigned()) << args.dump() << " " << restored.dump();
  }
  EXPECT_TRUE(ok(ann, "restore_backup", {{"passphrase", changed}}).is_number_unsigned());
  EXPECT_EQ(error_of(ann, "restore_backup", {{"passphrase", passphrase}}),
            "that passphrase doesn't open your backup");

  EXPECT_TRUE(ok(ann, "protect_account_key", {{"words", words}}).is_null());
  EXPECT_EQ(error_of(ann, "protect_account_key"), "missing argument \"words\"");

  EXPECT_TRUE(ok(ann, "disable_backup").is_null());
  EXPECT_EQ(ok(ann, "account")["backup"]["on"], false);
  EXPECT_EQ(error_of(ann, "backup_now"), "the backup is off");
}

// With the homeserver gone the account object is still shown, from what the device holds.
TEST_F(AccountMethods, TheAccountObjectWithoutItsServer) {
  register_ann();
  ASSERT_TRUE(ann.client);
  ok(ann, "set_settings", {{"settings", {{"theme", "dark"}}}});
  ok(ann, "enable_backup", {{"passphrase", passphrase}});
  const Json before = ok(ann, "account");
  hs1.stop();
  const Json after = ok(ann, "account");
  EXPECT_EQ(keys_of(after), (Keys{"backup", "recoverable", "settings"}));
  EXPECT_TRUE(after["recoverable"].is_null()) << after.dump();
  EXPECT_EQ(after["settings"], (Json{{"theme", "dark"}}));
  EXPECT_EQ(after["backup"], before["backup"]);
  EXPECT_EQ(after["backup"]["on"], true);
}

// A laptop links to Ann's account: the link shows on the laptop, Ann approves it with the
// confirmation code typed on the laptop, and the laptop becomes a device of hers; then she
// takes it off again, re-signs with her recovery words and reads her chain.
TEST_F(AccountMethods, LinkingApprovingRemovingAndTheChain) {
  const std::string words = register_ann();
  ASSERT_TRUE(ann.client);
  EXPECT_EQ(device_names(ok(ann, "devices")).size(), 1u);

  AppCore laptop{dir / "laptop"};
  EXPECT_TRUE(ok(laptop, "pending_link").is_null());
  EXPECT_EQ(error_of(laptop, "begin_link", {{"server", hs1.url()}}), "missing argument \"handle\"");
  const Json shown =
      ok(laptop, "begin_link", {{"server", " " + hs1.url()}, {"handle", " ann.hs1.test\n"}});
  expect_link_info(shown, "ann.hs1.test");
  EXPECT_EQ(ok(laptop, "pending_link"), shown);

  // Only the second approval counts.
  const Json first = ok(ann, "start_approval", {{"code", shown["code"]}, {"name", "Old name"}});
  const Json second =
      ok(ann, "start_approval", {{"code", shown["code"]}, {"name", "Laptop"}, {"scanned", 1}});
  ASSERT_TRUE(first.is_string() && second.is_string());
  ASSERT_TRUE(ann.approval);
  EXPECT_EQ(ann.approval->code, second.get<std::string>());
  EXPECT_EQ(ann.approval->name, "Laptop");

  // Nothing typed on the laptop yet: neither side is done, and the approval waits.
  EXPECT_EQ(ok(ann, "finish_approval"), false);
  EXPECT_TRUE(ann.approval);
  EXPECT_TRUE(ok(laptop, "finish_link").is_null());
  EXPECT_FALSE(laptop.client);

  EXPECT_TRUE(ok(laptop, "confirm_link", {{"code", second}}).is_null());
  EXPECT_EQ(ok(ann, "finish_approval"), true);
  EXPECT_FALSE(ann.approval);
  EXPECT_EQ(error_of(ann, "finish_approval"), "no approval in progress");
  EXPECT_ME(ok(laptop, "finish_link"), laptop, "ann.hs1.test", hs1.url());
  EXPECT_EQ(laptop.client->id, ann.client->id);
  EXPECT_TRUE(ok(laptop, "pending_link").is_null());

  const Json both = ok(ann, "devices");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(device_names(both)[1], "Laptop");
  EXPECT_EQ(device_names(ok(laptop, "devices"))[0], "Laptop");

  // An approval begun and cancelled leaves nothing to finish.
  AppCore tablet{dir / "tablet"};
  const Json tablet_code =
      ok(tablet, "begin_link", {{"server", hs1.url()}, {"handle", "ann.hs1.test"}})["code"];
  ok(ann, "start_approval", {{"code", tablet_code}, {"name", "Tablet"}});
  EXPECT_TRUE(ok(ann, "cancel_approval").is_null());
  EXPECT_EQ(error_of(ann, "finish_approval"), "no approval in progress");
  EXPECT_TRUE(ok(tablet, "cancel_link").is_null());
  EXPECT_TRUE(ok(tablet, "pending_link").is_null());

  // The laptop's addition is unconfirmed until the recovery key signs.
  const Json summary = ok(ann, "resign_summary");
  ASSERT_TRUE(summary.is_array());
  ASSERT_EQ(summary.size(), 1u) << summary.dump();
  EXPECT_EQ(keys_of(summary[0]), (Keys{"ts", "what"}));
  EXPECT_EQ(summary[0]["what"], "Adding the device \"Laptop\"");
  EXPECT_TRUE(summary[0]["ts"].is_number_unsigned());
  EXPECT_EQ(error_of(ann, "resign", {{"words", "wrong"}}).empty(), false);
  EXPECT_TRUE(ok(ann, "resign", {{"words", words}}).is_null());
  EXPECT_EQ(ok(ann, "resign_summary"), Json::array());

  // Taken off by its key, in upper case.
  // The list is in key order, so the laptop's row is whichever isn't this device.
  std::string key;
  for (const Json& d : both)
    if (!d.value("this_device", true)) key = d.value("key", "");
  ASSERT_EQ(key.size(), 64u) << both.dump();
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_of(ann, "remove_device", {{"key", key.substr(2)}}), "bad device key");
  EXPECT_TRUE(ok(ann, "remove_device", {{"key", key}}).is_null());
  EXPECT_EQ(device_names(ok(ann, "devices")).size(), 1u);

  const Json chain = ok(ann, "own_chain");
  EXPECT_EQ(keys_of(chain), (Keys{"entries", "id"}));
  EXPECT_EQ(chain["id"], ann.client->id);
  const Json& entries = chain["entries"];
  ASSERT_EQ(entries.size(), 4u) << chain.dump();  // genesis, laptop, re-signing, removal
  const Keys members{"by", "by_recovery", "hash", "ops", "prev", "seq", "signer", "state", "ts"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i];
    EXPECT_EQ(keys_of(e), members) << i;
    EXPECT_EQ(e["seq"], i);
    EXPECT_TRUE(e["ts"].is_number_unsigned()) << i;
    EXPECT_TRUE(e["ops"].is_array()) << i;
    EXPECT_EQ(e["prev"].is_null(), i == 0) << i;
    EXPECT_EQ(e.value("hash", "").size(), 64u) << i;
    EXPECT_EQ(e.value("signer", "").size(), 64u) << i;
    EXPECT_EQ(keys_of(e["state"]), (Keys{"devices", "handle", "home", "recovery_uses"})) << i;
    EXPECT_EQ(e["state"]["handle"], "ann.hs1.test") << i;
    EXPECT_EQ(e["state"]["home"], "hs1.test") << i;
  }
  const std::string own_name = device_names(ok(ann, "devices"))[0];
  EXPECT_EQ(entries[0]["by"], own_name);
  EXPECT_EQ(entries[1]["by"], own_name);
  EXPECT_EQ(entries[1]["state"]["devices"], 2);
  EXPECT_EQ(entries[2]["by"], "recovery key");
  EXPECT_EQ(entries[2]["by_recovery"], true);
  EXPECT_EQ(entries[2]["state"]["recovery_uses"], 1);
  EXPECT_EQ(entries[3]["by"], own_name);
  EXPECT_EQ(entries[3]["by_recovery"], false);
  EXPECT_EQ(entries[3]["state"]["devices"], 1);
  EXPECT_EQ(entries[1]["prev"].is_string(), true);
}

// Ann moves to hs2 and confirms it; her words then recover the account on a new folder, and
// a copy of that profile is imported into another through "~/".
TEST_F(AccountMethods, MovingRecoveringAndImporting) {
  const std::string words = register_ann();
  ASSERT_TRUE(ann.client);
  const std::string id = ann.client->id;

  EXPECT_EQ(error_of(ann, "move_to", {{"server", hs2.url()}}), "missing argument \"name\"");
  // The page's stream is open at hs1 when she moves; nothing reaches her through it from hs2,
  // so the inbox is polled again.
  EXPECT_TRUE(ok(ann, "stream_state", {{"open", true}}).is_null());
  EXPECT_ME(ok(ann, "move_to", {{"server", " " + hs2.url() + " "}, {"name", " ann "}}), ann,
            "ann.hs2.test", hs2.url());
  EXPECT_EQ(ann.client->id, id);
  EXPECT_FALSE(ann.stream_open);
  EXPECT_ME(ok(ann, "me"), ann, "ann.hs2.test", hs2.url());
  const Json summary = ok(ann, "resign_summary");
  ASSERT_EQ(summary.size(), 1u) << summary.dump();
  EXPECT_EQ(summary[0]["what"], "Your move to hs2.test");
  // Confirmed with the words, so that a recovery keeps the move rather than undo it.
  EXPECT_TRUE(ok(ann, "resign", {{"words", words}}).is_null());
  EXPECT_EQ(ok(ann, "resign_summary"), Json::array());

  AppCore back{dir / "back"};
  EXPECT_EQ(error_of(back, "recover", {{"server", hs2.url()}, {"handle", "ann.hs2.test"}}),
            "missing argument \"words\"");
  EXPECT_NE(
      error_of(back, "recover",
               {{"server", hs2.url()}, {"handle", "ann.hs2.test"}, {"words", "one two three"}}),
      "");
  EXPECT_FALSE(back.client);
  EXPECT_ME(ok(back, "recover",
               {{"server", "\t" + hs2.url()}, {"handle", " ann.hs2.test "}, {"words", words}}),
            back, "ann.hs2.test", hs2.url());
  EXPECT_EQ(back.client->id, id);
  EXPECT_EQ(device_names(ok(back, "devices")), std::vector<std::string>{"Recovered device"});

  // Imported from the home folder, which HOME names.
  std::optional<std::string> saved_home;
  if (const char* h = std::getenv("HOME")) saved_home = h;
  ::setenv("HOME", dir.path().c_str(), 1);
  AppCore copy{dir / "copy"};
  const Json imported = ok(copy, "import_profile", {{"path", " ~/back "}});
  saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
  EXPECT_ME(imported, copy, "ann.hs2.test", hs2.url());
  EXPECT_EQ(copy.client->id, id);
  EXPECT_EQ(error_of(copy, "import_profile", {{"path", (dir / "back").string()}}),
            "there's already an account here");
  EXPECT_EQ(copy.client->id, id);
}

}  // namespace
}  // namespace corvane::app
