// The people and group sheets of the real program with its real interface, end to end on a
// private desktop against two test servers that are each other's peers. Ann signs up in the
// window on hs1 and takes Bob (on hs2) and Cat (on hs1) as contacts with invite codes; both of
// them are accounts in corvane-drive, told what to do the way their own interface would tell
// their core. Ann makes a group of the three in the New group sheet, and from there:
//
//   - the group: Cat's message reaches the window, and the report dialog opens on it; in the
//     group info sheet Ann renames the group and removes Cat, and Bob's and Cat's cores show
//     both;
//   - Bob and his new device: Ann looks at Bob's profile, verifies him with the code panel
//     while Bob answers through his dispatcher, links a laptop from the devices sheet, and the
//     laptop reads what Bob writes to the group next.
//
// Each sheet is written as a PNG into the folder the test names in its output.
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/support/drive.h"
#include "tests/e2e/support/ui_people.h"
#include "tests/e2e/support/ui_window.h"
#include "tests/support/desktop/desktop.h"
#include "tests/support/desktop/webdriver.h"
#include "tests/testserver/support/checks.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string corvane_program = CORVANE_PATH;
const fs::path screens_folder = CORVANE_UI_SCREENS;

class UiSheets : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(screens_folder);
    std::cout << "screenshots: " << screens_folder.string() << std::endl;
  }

  void screen(const std::string& name) { save_screen(w, screens_folder, "sheets-" + name); }

  // The sheet or panel labelled `label`, as a selector.
  static std::string dialog(const std::string& label) {
    return "[role=\"dialog\"][aria-label=\"" + label + "\"]";
  }

  // The other people's apps make their inbox passes until `ready` holds.
  bool until(const std::function<bool()>& ready) { return until_online(online, ready); }

  // Ann signs up in the window on hs1.
  void ann_signs_up() {
    sign_up_in_window(w, servers.hs1.url(), "Ann", "You'll be @ann.hs1.test");
  }

  // Ann takes `p` as a contact with an invite code made in the window.
  void ann_takes(Person& p) { ann_chat = take_contact_in_window(w, p, online); }

  // Ann makes the group "Crag" with Bob and Cat in the New group sheet; it opens in the window
  // and both of them join it. Sets `group`.
  void ann_makes_the_group() {
    w.click(w.find("button[aria-label=\"New group\"]"));
    const std::string sheet = dialog("New group");
    w.type(w.find(sheet + " input#new-group-name"), "Crag");
    for (const Person* p : {&bob, &cat})
      w.click(w.find(sheet + " label[data-contact=\"d:" + p->id + "\"] input"));
    w.find(sheet + " [data-testid=\"picked\"]",
           "3 people, counting you. A group has up to 25. You can add contacts later; anyone can "
           "ask you to add theirs.");
    screen("new-group");
    w.click(sheet + " button", "Create group");
    w.find(".chat-view h2", "Crag");
    EXPECT_FALSE(w.shown(sheet));

    const Json keys = w.execute(
        "return [...document.querySelectorAll('button.row[data-chat]')].map((b) => "
        "b.dataset.chat).filter((k) => !k.startsWith('d:'))");
    ASSERT_EQ(keys.size(), 1u) << keys;
    group = keys[0].get<std::string>();
    for (Person* p : {&bob, &cat}) {
      ASSERT_TRUE(until([&] {
        const Json c = p->chat(group);
        return c.is_object() && c.value("chat_ready", false) && c.value("title", "") == "Crag";
      })) << p->handle
          << " never joined the group: " << p->drive.ok("chats").dump();
    }
  }

  // The member `id` of the group as `p` lists its members; an empty object when not there.
  static Json member(Person& p, const std::string& chat, const std::string& id) {
    const Json entry = entry_with(p.drive.ok("group_members", {{"chat", chat}}), "id", id);
    return entry.is_null() ? Json::object() : entry;
  }

  DesktopSession desktop{DesktopOptions{.keyring = true}};
  TwoServers servers;
  WebDriver driver{
      desktop,
      {{"CORVANE_AUTOMATION", "1"}, {"CORVANE_PROFILE", (desktop.root() / "profile").string()}}};
  Window w{driver, corvane_program, {"--automation"}};
  Person bob{desktop.root() / "bob", servers.hs2.url(), "bob"};
  Person cat{desktop.root() / "cat", servers.hs1.url(), "cat"};
  std::vector<Drive*> online{&bob.drive, &cat.drive};
  std::string ann_chat;  // Ann's direct chat as the last person she took names it
  std::string group;
};

TEST_F(UiSheets, AGroupIsMadeReportedFromRenamedAndLosesAMember) {
  ASSERT_NO_FATAL_FAILURE(ann_signs_up());
  ASSERT_NO_FATAL_FAILURE(ann_takes(bob));
  ASSERT_NO_FATAL_FAILURE(ann_takes(cat));
  ASSERT_NO_FATAL_FAILURE(ann_makes_the_group());

  // -- Cat writes to the group; the window shows it, and it can be reported from there.
  const std::string hello = "Rope and chalk, anyone?";
  cat.drive.ok("send", {{"chat", group}, {"text", hello}});
  const Json sent = entry_with(cat.messages(group), "body", hello);
  ASSERT_TRUE(sent.is_object()) << cat.messages(group).dump();
  const std::string message = ".msg[data-id=\"" + sent.value("id", "") + "\"]";
  w.find(message + " .text", hello);

  w.hover(w.find(message));
  w.click(w.find(message + " button[aria-label=\"Report\"]"));
  const std::string report = dialog("Report @" + cat.handle);
  w.find(report + " .title", "Report @cat");
  // Opened from her message, the dialog offers it ticked.
  const Json ticked = w.execute(
      "return [...document.querySelectorAll(arguments[0] + ' label.candidate')].map((l) => "
      "[l.querySelector('.text').innerText.trim(), l.querySelector('input').checked])",
      {report});
  EXPECT_EQ(ticked, Json::array({Json::array({hello, true})}));
  w.find(report + " p.summary", "Sharing 1 message, with your server only.");
  screen("report");
  w.click(report + " .sheet-head button", "Close");
  ASSERT_TRUE(wait_until([&] { return !w.shown(report); }, long_wait)) << "the dialog stayed";

  // -- The group info sheet lists the three of them.
  w.click(w.find(".chat-view header button", "Group info"));
  const std::string info = dialog("Group info");
  w.find(info + " h3", "3 people");
  for (const Person* p : {&bob, &cat}) w.find(info + " [data-member=\"" + p->id + "\"]");
  screen("group-info");

  // -- Ann renames it; Bob and Cat see the new name.
  const std::string name = w.find(info + " input#group-name");
  w.clear(name);
  w.type(name, "Crag Trip");
  w.click(info + " button", "Save");
  w.find(info + " p.info", "Saved.");
  w.find(".chat-view h2", "Crag Trip");
  for (Person* p : {&bob, &cat}) {
    EXPECT_TRUE(until([&] { return p->chat(group).value("title", "") == "Crag Trip"; }))
        << p->handle << " still sees " << p->chat(group).dump();
  }

  // -- Ann removes Cat: Cat's core shows she is out and can't write any more, and Bob's lists
  // two members.
  w.click(info + " [data-member=\"" + cat.id + "\"] button", "Remove");
  w.find(info + " p.info", "Removed @" + cat.handle + ".");
  w.find(info + " h3", "2 people");
  EXPECT_FALSE(w.shown(info + " [data-member=\"" + cat.id + "\"]"));
  screen("group-info-after-removal");
  w.click(info + " .sheet-head button", "Close");

  ASSERT_TRUE(until([&] { return cat.chat(group).value("left", false); }))
      << cat.chat(group).dump();
  EXPECT_TRUE(entry_with(cat.messages(group), "body", "@ann.hs1.test removed you from the group")
                  .is_object())
      << cat.messages(group).dump();
  const std::string refused = cat.drive.error("send", {{"chat", group}, {"text", "still here?"}});
  EXPECT_FALSE(refused.empty());
  std::cout << "Cat's send after her removal: " << refused << std::endl;

  EXPECT_TRUE(until([&] {
    const Json members = bob.drive.ok("group_members", {{"chat", group}});
    return members.size() == 2 && entry_with(members, "id", cat.id).is_null();
  })) << bob.drive.ok("group_members", {{"chat", group}}).dump();
  EXPECT_EQ(bob.chat(group)["group"].value("people", 0), 2) << bob.chat(group).dump();

  w.close();
  EXPECT_TRUE(desktop.finish().empty());
}

TEST_F(UiSheets, AVerifiedContactsNextGroupMessageReachesANewlyLinkedDevice) {
  ASSERT_NO_FATAL_FAILURE(ann_signs_up());
  ASSERT_NO_FATAL_FAILURE(ann_takes(bob));
  const std::string bobs_chat_with_ann = ann_chat;
  const std::string ann_id = bobs_chat_with_ann.substr(2);  // "d:" and her identity
  ASSERT_NO_FATAL_FAILURE(ann_takes(cat));
  ASSERT_NO_FATAL_FAILURE(ann_makes_the_group());

  // -- Bob's profile, from the header of his chat: not verified yet; Escape closes it.
  w.click(w.find(chat_row("d:" + bob.id)));
  w.click(w.find(".chat-view header button[aria-label=\"Profile\"]"));
  const std::string profile = dialog("Profile of @" + bob.handle);
  w.find(profile + " .handle", "@" + bob.handle);
  w.find(profile + " .verify .mark", "Not verified");
  w.find(profile + " p.hint", "@bob hasn't published a profile.");
  screen("profile");
  w.type(w.find(profile + " button", "Verify"), keys::escape);
  ASSERT_TRUE(wait_until([&] { return !w.shown(profile); }, long_wait)) << "the sheet stayed";

  // -- Ann verifies Bob with the code panel; Bob's app shows the same code and he confirms it
  // through his dispatcher.
  w.click(".chat-view header button.verify", "Verify");
  const std::string panel = dialog("Verify @" + bob.handle);
  w.find(panel);
  std::string code;
  ASSERT_TRUE(until([&] {
    const Json status = bob.drive.ok("verify_status", {{"chat", bobs_chat_with_ann}});
    if (!status.is_object() || status.value("state", "") != "code") return false;
    code = status.value("code", "");
    return true;
  })) << bob.drive.ok("verify_status", {{"chat", bobs_chat_with_ann}}).dump();
  w.find(panel + " .code", code);
  screen("verify-code");
  w.click(panel + " button", "They match");
  bob.drive.ok("confirm_verify", {{"chat", bobs_chat_with_ann}, {"code", code}, {"matches", true}});
  w.find(".chat-view header .mark.ok", "Verified");
  EXPECT_FALSE(w.shown(panel));
  EXPECT_TRUE(
      wait_until([&] { return w.has_text("You verified @" + bob.handle + "."); }, long_wait))
      << w.text();
  EXPECT_EQ(bob.chat(bobs_chat_with_ann).value("verified", ""), "yes")
      << bob.chat(bobs_chat_with_ann).dump();

  // -- Ann links a laptop from the devices sheet: the laptop shows its link code, Ann enters
  // it, the sheet shows the code to type on the laptop, and once the laptop has it the sheet
  // lists both devices.
  w.click(w.find("button[aria-label=\"Your devices\"]"));
  const std::string devices = dialog("Your devices");
  w.find(devices + " li.device .tag", "This device");
  Drive laptop(desktop.root() / "ann-laptop");
  const Json shown =
      laptop.ok("begin_link", {{"server", servers.hs1.url()}, {"handle", "ann.hs1.test"}});
  w.type(w.find(devices + " input[aria-label=\"Its code\"]"), shown.at("code").get<std::string>());
  w.type(w.find(devices + " input[aria-label=\"Its name\"]"), "Laptop");
  w.click(devices + " button", "Continue");
  const std::string confirmation = w.text_of(w.find(devices + " .confirmation"));
  ASSERT_FALSE(confirmation.empty());
  screen("devices-link");
  laptop.ok("confirm_link", {{"code", confirmation}});
  w.find(devices + " p.info", "Added Laptop. It joins your chats over the next few seconds.");
  w.find(devices + " li.device .name", "Laptop");
  EXPECT_EQ(
      w.execute("return document.querySelectorAll(arguments[0] + ' li.device').length", {devices}),
      2);
  screen("devices");
  w.click(devices + " .sheet-head button", "Close");

  // The laptop asks until it is let in, as its Welcome screen does.
  Json me;
  ASSERT_TRUE(wait_until(
      [&] {
        me = laptop.ok("finish_link");
        return !me.is_null();
      },
      long_wait))
      << "the laptop was never let in";
  EXPECT_EQ(me.value("handle", ""), "ann.hs1.test");
  online.push_back(&laptop);

  // -- The laptop joins the group; once Bob's core counts Ann's two devices, what he writes
  // reaches the laptop and the window both.
  ASSERT_TRUE(until([&] { return chat_of(laptop, group).value("chat_ready", false); }))
      << laptop.ok("chats").dump();
  ASSERT_TRUE(until([&] { return member(bob, group, ann_id).value("devices", 0) == 2; }))
      << bob.drive.ok("group_members", {{"chat", group}}).dump();
  const std::string next = "Meet at the hut at six";
  bob.drive.ok("send", {{"chat", group}, {"text", next}});
  EXPECT_TRUE(until([&] {
    return entry_with(messages_of(laptop, group), "body", next).is_object();
  })) << messages_of(laptop, group).dump();
  w.click(w.find(chat_row(group)));
  EXPECT_TRUE(wait_until([&] { return w.shown(".msg .text", next); }, long_wait)) << w.text();

  w.close();
  EXPECT_TRUE(desktop.finish().empty());
}

}  // namespace
}  // namespace corvane::test
