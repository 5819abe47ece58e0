// A voice call between two real programs, each on a private desktop of its own (X server,
// session bus, keychain) with its own profile and its own PulseAudio, against two federated
// homeservers. Ann and Bob sign up in their windows and become contacts with an invite code;
// Ann clicks "Call" in her chat with Bob, Bob's window rings and he clicks "Answer"; both
// windows show the call connected and the other person speaking while a tone plays into that
// person's microphone, and the tone is heard from the other's speakers; Ann mutes and Bob's
// window shows it; Bob hangs up and both windows end the call. Every screen is written as a PNG
// for a person to look at.
//
// Each room's default microphone is the monitor of its "Voice" sink, as a real machine's default
// microphone is its real one, so the programs choose nothing themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/support/call_room.h"
#include "tests/e2e/support/ui_window.h"
#include "tests/support/desktop/desktop.h"
#include "tests/support/desktop/webdriver.h"
#include "tests/testserver/support/checks.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string corvane_program = CORVANE_PATH;
const fs::path screens_folder = fs::path(CORVANE_UI_SCREENS) / "call";

constexpr double ann_hz = 440;
constexpr double bob_hz = 660;

// libpulse in the program must neither read the machine's settings nor start a server.
fs::path pulse_client_config(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path file = folder / "client.conf";
  std::ofstream(file) << "autospawn = no\n";
  return file;
}

// One person at their computer: a desktop, a room with speakers and a microphone, and the
// program in its window.
struct Person {
  explicit Person(const std::string& name)
      : name(name),
        driver(desktop,
               {{"CORVANE_AUTOMATION", "1"},
                {"CORVANE_PROFILE", (desktop.root() / "profile").string()},
                {"PULSE_SERVER", room.address()},
                {"PULSE_CLIENTCONFIG", pulse_client_config(desktop.root() / "pulse").string()},
                // The engines gather on loopback: the machine's other interfaces don't count.
                {"CORVANE_CALL_ADDRESSES", "127.0.0.1"}}) {}

  // Runs a core command through the page's own bridge and answers its value.
  Json command(const std::string& cmd, const Json& args = Json::object()) {
    return w.execute(
        "return window.__corvane.invoke('call', {cmd: arguments[0], args: arguments[1]})",
        Json::array({cmd, args}));
  }

  void screen(const std::string& step) { save_screen(w, screens_folder, name + "-" + step); }

  // Signs up in the window on `url` and answers the account's ID.
  std::string sign_up(const std::string& url) {
    w.click("button", "Create an account On a homeserver of your choice");
    w.type(w.find("input", "chat.example"), url);
    w.type(w.find("input", "kat"), name);
    EXPECT_TRUE(wait_until([&] { return w.has_text("You'll be @" + name + "."); }));
    w.click("button", "Create account");
    w.click("button", "I've written them down");
    w.find("h2, h1", "Chats");
    return command("me").at("id").get<std::string>();
  }

  std::string name;
  DesktopSession desktop{DesktopOptions{.keyring = true}};
  Room room;
  WebDriver driver;
  Window w{driver, corvane_program, {"--automation"}};
};

// Whether the window shows a tile of the person with `handle` saying `state`.
bool tile_says(Window& w, const std::string& handle, const std::string& state) {
  return w
      .execute(
          "const tile = document.querySelector("
          "'section[aria-label=\"Call\"] [data-handle=\"' + arguments[0] + '\"]');"
          "return !!tile && tile.innerText.includes(arguments[1]);",
          Json::array({handle, state}))
      .get<bool>();
}

// Whether the window marks the tile of the person with `handle` as speaking.
bool tile_speaking(Window& w, const std::string& handle) {
  return w
      .execute(
          "const tile = document.querySelector("
          "'section[aria-label=\"Call\"] [data-handle=\"' + arguments[0] + '\"]');"
          "return !!tile && tile.dataset.speaking === 'true';",
          Json::array({handle}))
      .get<bool>();
}

bool call_bar_shown(Window& w) { return w.shown("section[aria-label=\"Call\"]"); }

class UiCall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(screens_folder);
    std::cout << "screenshots: " << screens_folder.string() << std::endl;
  }
};

TEST_F(UiCall, AnnCallsBobFromHerWindowBobAnswersTheyHearAndSeeEachOtherMuteAndHangUp) {
  TwoServers servers;
  Person ann("ann"), bob("bob");
  for (Person* p : {&ann, &bob}) p->room.voice_is_the_default_microphone();

  // ---- Both sign up; Bob's invite code makes them contacts ----------------------------------
  const std::string ann_id = ann.sign_up(servers.hs1.url());
  const std::string bob_id = bob.sign_up(servers.hs2.url());
  const std::string ann_handle = ann.command("me").at("handle").get<std::string>();
  const std::string bob_handle = bob.command("me").at("handle").get<std::string>();

  bob.w.click("button", "Make an invite code");
  bob.w.find(".invite .code");
  const std::string code =
      bob.w.execute("return document.querySelector('.invite .code').innerText.trim()")
          .get<std::string>();
  ASSERT_FALSE(code.empty());
  ann.w.click(ann.w.find("button[aria-label=\"Add someone\"]"));
  ann.w.type(ann.w.find("input", "Handle or invite code"), code);
  ann.w.click("button", "Add");

  bob.w.click(bob.w.find("button.row[data-chat=\"d:" + ann_id + "\"]", "", long_wait));
  bob.w.click("button", "Accept");
  // Ann's chat opens its composer once the chat is set up on her side too.
  ann.w.click(ann.w.find("button.row[data-chat=\"d:" + bob_id + "\"]", "", long_wait));
  ann.w.find("textarea[aria-label^=\"Message \"]", "", long_wait);
  bob.w.find("textarea[aria-label^=\"Message \"]", "", long_wait);

  // Neither test homeserver offers a call relay, so both allow direct connections in Settings.
  for (Person* p : {&ann, &bob}) {
    p->w.click(p->w.find("nav[aria-label=\"Corvane\"] button[aria-label=\"Settings\"]"));
    const std::string box = "section[data-section=\"calls\"] input[type=\"checkbox\"]";
    p->w.click(p->w.find(box));
    EXPECT_TRUE(
        wait_until([&] { return p->command("call_settings").value("direct", false); }, long_wait));
    p->w.click("[role=\"dialog\"][aria-label=\"Settings\"] button", "Back to chats");
    p->w.find("textarea[aria-label^=\"Message \"]");
  }

  // ---- Ann calls; Bob's window rings ---------------------------------------------------------
  ann.w.click("button", "Call");
  ann.w.find("section[aria-label=\"Call\"]");
  EXPECT_TRUE(wait_until([&] { return ann.w.has_text("ringing"); }, long_wait));
  ann.screen("01-calling");
  bob.w.find("[aria-label=\"Incoming call\"]", "", long_wait);
  EXPECT_TRUE(bob.w.has_text("@" + ann_handle));
  bob.screen("01-ringing");

  // ---- Bob answers; both windows show the call connected ------------------------------------
  bob.w.click("button", "Answer");
  ASSERT_TRUE(wait_until([&] { return tile_says(ann.w, bob_handle, "Connected"); }, long_wait))
      << ann.w.text();
  ASSERT_TRUE(wait_until([&] { return tile_says(bob.w, ann_handle, "Connected"); }, long_wait))
      << bob.w.text();
  EXPECT_FALSE(bob.w.shown("[aria-label=\"Incoming call\"]"));
  ann.screen("02-connected");
  bob.screen("02-connected");

  // ---- Each talks: the other's window shows them speaking, the other's speakers play them ---
  // `talker` (whose handle is `handle`) says a tone of `hz`; `listener` sees and hears it.
  auto talks_to = [&](Person& talker, const std::string& handle, double hz, Person& listener) {
    auto heard = std::make_shared<::audio::test::Recorder>();
    auto ears = listener.room.listen(heard);
    auto voice = talker.room.talk_in_bursts(hz);
    EXPECT_TRUE(wait_until([&] { return tile_speaking(listener.w, handle); }, long_wait))
        << listener.w.text();
    listener.screen("03-" + talker.name + "-speaking");
    EXPECT_TRUE(wait_until([&] { return hears(*heard, hz); }, long_wait))
        << listener.name << "'s speakers never played " << talker.name;
  };
  talks_to(ann, ann_handle, ann_hz, bob);
  talks_to(bob, bob_handle, bob_hz, ann);

  // ---- Ann mutes: her window says so, and Bob's shows her muted ------------------------------
  ann.w.click("button", "Mute");
  ann.w.find("button", "Unmute");
  EXPECT_TRUE(wait_until([&] { return tile_says(bob.w, ann_handle, "Muted"); }, long_wait))
      << bob.w.text();
  ann.screen("04-muted");
  bob.screen("04-ann-muted");

  // ---- Bob hangs up: the call ends in both windows -------------------------------------------
  bob.w.click("button", "Hang up");
  EXPECT_TRUE(wait_until([&] { return !call_bar_shown(bob.w); }, long_wait));
  EXPECT_TRUE(wait_until([&] { return !call_bar_shown(ann.w); }, long_wait)) << ann.w.text();
  EXPECT_TRUE(wait_until([&] { return ann.w.has_text("Call, 0:"); }, long_wait)) << ann.w.text();
  ann.screen("05-ended");
  bob.screen("05-ended");
}

}  // namespace
}  // namespace corvane::test
