// The account settings of the real program with its real interface, end to end against two
// test servers that are each other's peers. Ann signs up in the window on hs1 and writes her
// recovery words down; Bob, on hs2, is an account in corvane-drive, told what to do the way his
// own interface would tell his core.
//
//   - Ann turns the message backup on with a passphrase in the settings screen, chats with Bob
//     and backs up;
//   - her laptop is gone: on a new computer she recovers the account with the 12 words, restores
//     the history with the passphrase, and the chat with Bob shows what they said;
//   - she moves the account from hs1 to hs2 in the settings screen, and Bob's next message
//     reaches her there.
//
// Each step's screen is written as a PNG into the folder the test names in its output.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/support/drive.h"
#include "tests/e2e/support/ui_people.h"
#include "tests/e2e/support/ui_window.h"
#include "tests/support/desktop/desktop.h"
#include "tests/support/desktop/webdriver.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string corvane_program = CORVANE_PATH;
const fs::path screens_folder = fs::path(CORVANE_UI_SCREENS) / "settings";

const std::string passphrase = "quartz lantern orbit meadow violet tundra";

// One of Ann's computers: a desktop of its own and the program in its window, on a profile
// that starts empty.
struct Computer {
  Computer()
      : driver(desktop, {{"CORVANE_AUTOMATION", "1"},
                         {"CORVANE_PROFILE", (desktop.root() / "profile").string()}}) {}

  DesktopSession desktop{DesktopOptions{.keyring = true}};
  WebDriver driver;
  Window w{driver, corvane_program, {"--automation"}};
};

// A settings section by its id, as a selector.
std::string section(const std::string& id) { return "section[data-section=\"" + id + "\"]"; }

// The settings screen's notice, once it says `text`.
void notice_says(Window& w, const std::string& text) {
  w.find("[role=\"dialog\"][aria-label=\"Settings\"] .screen-notice", text);
}

void open_settings(Window& w) {
  w.click(w.find("nav[aria-label=\"Corvane\"] button[aria-label=\"Settings\"]"));
  w.find("[role=\"dialog\"][aria-label=\"Settings\"]");
}

void close_settings(Window& w) {
  w.click("[role=\"dialog\"][aria-label=\"Settings\"] button", "Back to chats");
  EXPECT_TRUE(wait_until([&] { return !w.shown("[role=\"dialog\"][aria-label=\"Settings\"]"); },
                         long_wait));
}

// The text of message bodies the open chat shows.
std::vector<std::string> shown_bodies(Window& w) {
  return w
      .execute(
          "return [...document.querySelectorAll('.chat-view .msg .text')]"
          ".map((e) => e.innerText.trim())")
      .get<std::vector<std::string>>();
}

bool shows_body(Window& w, const std::string& body) {
  for (const std::string& b : shown_bodies(w))
    if (b == body) return true;
  return false;
}

class UiSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(screens_folder);
    std::cout << "screenshots: " << screens_folder.string() << std::endl;
  }

  void screen(Window& w, const std::string& name) { save_screen(w, screens_folder, name); }

  // Ann signs up in the window on hs1 and answers the recovery words the window shows her.
  std::string ann_signs_up(Window& w) {
    w.click("button", "Create an account On a homeserver of your choice");
    w.type(w.find("input", "chat.example"), servers.hs1.url());
    w.type(w.find("input", "kat"), "ann");
    EXPECT_TRUE(wait_until([&] { return w.has_text("You'll be @ann.hs1.test"); }, long_wait));
    w.click("button", "Create account");
    w.find("ol.words");
    const std::string words = w.execute(
                                   "return [...document.querySelectorAll('ol.words li .mono')]"
                                   ".map((e) => e.innerText.trim()).join(' ')")
                                  .get<std::string>();
    screen(w, "01-recovery-words");
    w.click("button", "I've written them down");
    w.find("h2, h1", "Chats");
    return words;
  }

  // Ann sends `text` to Bob from the open chat's composer.
  static void ann_sends(Window& w, const std::string& text) {
    const std::string composer = w.find(".chat-view textarea[aria-label^=\"Message \"]");
    w.type(composer, text);
    w.type(composer, keys::enter);
  }

  // Bob writes `text` to Ann; his app makes its passes until her window shows it.
  void bob_sends(Window& w, const std::string& text) {
    bob.drive.ok("send", {{"chat", bob_chat}, {"text", text}});
    EXPECT_TRUE(until_online({&bob.drive}, [&] { return shows_body(w, text); }))
        << "the window never showed \"" << text << "\": " << w.text()
        << "\nBob's chat: " << bob.chat(bob_chat).dump()
        << "\nhis messages: " << bob.messages(bob_chat).dump();
  }

  TwoServers servers;
  TempDir bob_folder;
  Person bob{bob_folder.path() / "bob", servers.hs2.url(), "bob"};
  std::string bob_chat;  // Bob's key of his chat with Ann
};

TEST_F(UiSettings, BackupRecoveryOnANewComputerRestoreAndAMoveToAnotherServer) {
  const std::vector<std::string> said = {"Are we still on for the ridge on Sunday?",
                                         "Yes, if the fog lifts.", "I'll bring the rope."};
  std::string words;
  std::string ann_chat;
  {
    Computer laptop;
    Window& w = laptop.w;
    words = ann_signs_up(w);
    ASSERT_EQ(std::count(words.begin(), words.end(), ' '), 11) << words;
    bob_chat = take_contact_in_window(w, bob, {&bob.drive});
    ann_chat = "d:" + bob.id;

    // ---- Ann turns the backup on with a passphrase ------------------------------------------
    open_settings(w);
    const std::string backup = section("backup");
    w.type(w.find(backup + " input", "six words, or your own"), passphrase);
    w.find(backup + " p", "Strength: Strong");
    screen(w, "02-backup-passphrase");
    w.click(backup + " button", "Turn on backup");
    notice_says(w, "Backup on, and uploaded.");
    screen(w, "03-backup-on");
    close_settings(w);

    // ---- They chat; Ann backs up ------------------------------------------------------------
    ann_sends(w, said[0]);
    ASSERT_TRUE(until_online({&bob.drive}, [&] {
      for (const Json& m : bob.messages(bob_chat))
        if (m.value("body", "") == said[0]) return true;
      return false;
    })) << bob.messages(bob_chat).dump();
    bob_sends(w, said[1]);
    ann_sends(w, said[2]);
    EXPECT_TRUE(wait_until([&] { return shows_body(w, said[2]); }, long_wait)) << w.text();
    screen(w, "04-chat");

    open_settings(w);
    w.click(section("backup") + " button", "Back up now");
    notice_says(w, "Backed up.");
    screen(w, "05-backed-up");
  }  // the laptop is gone

  // ---- A new computer: the words bring the account back -------------------------------------
  Computer desktop;
  Window& w = desktop.w;
  w.click("button", "Recover my account With your 12 recovery words");
  w.type(w.find("#welcome-server"), servers.hs1.url());
  w.type(w.find("#welcome-handle"), "ann.hs1.test");
  w.type(w.find("#welcome-words"), words);
  screen(w, "06-recover");
  w.click("button", "Recover account");
  w.find("h2, h1", "Chats");

  // The recovered device holds the account key, so the recovery itself brings the backed-up
  // history back and says so.
  EXPECT_TRUE(
      wait_until([&] { return w.has_text("Restored 3 messages from your backup."); }, long_wait))
      << w.text();
  // Bob's app takes the new device into their chat as it notices.
  ASSERT_TRUE(until_online({&bob.drive}, [&] { return w.shown(chat_row(ann_chat)); })) << w.text();

  // ---- The passphrase opens the backup from the settings screen too --------------------------
  // Nothing is missing any more, so it brings nothing new.
  open_settings(w);
  const std::string backup = section("backup");
  w.click(backup + " summary", "Restore from the backup");
  const std::string field = w.find(backup + " .restore input[type=\"password\"]");
  w.type(field, "quartz lantern orbit meadow violet tundras");
  w.click(backup + " .restore button", "Restore");
  notice_says(w, "that passphrase doesn't open your backup");
  w.clear(field);
  w.type(field, passphrase);
  w.click(backup + " .restore button", "Restore");
  notice_says(w, "Restored.");
  screen(w, "07-restored");
  close_settings(w);

  w.click(w.find(chat_row(ann_chat)));
  for (const std::string& text : said) {
    EXPECT_TRUE(wait_until([&] { return shows_body(w, text); }, long_wait))
        << "the restored chat lacks \"" << text << "\": " << w.text();
  }
  screen(w, "08-history-back");
  // The chat goes on on the new device.
  w.find(".chat-view textarea[aria-label^=\"Message \"]", "", long_wait);
  bob_sends(w, "Welcome back.");

  // ---- Ann moves to hs2; Bob's next message reaches her there --------------------------------
  open_settings(w);
  const std::string move = section("move");
  w.type(w.find(move + " input", "https://new.server.example"), servers.hs2.url());
  w.type(w.find(move + " input", "Your name there, like ann"), "ann");
  w.click(move + " button", "Move");
  const std::string confirm = move + " [role=\"group\"][aria-label=\"Confirm the move\"]";
  w.find(confirm);
  screen(w, "09-confirm-move");
  w.click(confirm + " button", "Move");
  notice_says(w, "Moved. You're @ann.hs2.test now.");
  screen(w, "10-moved");
  EXPECT_EQ(w.execute("return window.__corvane.invoke('call', {cmd: 'me', args: {}})")
                .at("handle")
                .get<std::string>(),
            "ann.hs2.test");
  close_settings(w);

  w.click(w.find(chat_row(ann_chat)));
  bob_sends(w, "Found you on hs2.");
  screen(w, "11-after-the-move");
  // And she answers from her new home.
  ann_sends(w, "Same me, new address.");
  EXPECT_TRUE(until_online({&bob.drive}, [&] {
    for (const Json& m : bob.messages(bob_chat))
      if (m.value("body", "") == "Same me, new address.") return true;
    return false;
  })) << bob.messages(bob_chat).dump();
}

}  // namespace
}  // namespace corvane::test
