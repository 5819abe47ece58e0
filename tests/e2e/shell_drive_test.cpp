// The desktop program end to end, on a private desktop (X server, session bus, keyring): the
// real `corvane-testpage` (the program with the test page in place of the interface) and the
// real `corvane`, driven through WebKitWebDriver with automation allowed by
// CORVANE_AUTOMATION=1, against a real corvane-testserver.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/platform/files.h"
#include "crypto/secret.h"
#include "tests/support/desktop/desktop.h"
#include "tests/support/desktop/session_bus.h"
#include "tests/support/desktop/webdriver.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string testpage_program = CORVANE_TESTPAGE_PATH;
const std::string corvane_program = CORVANE_PATH;
const fs::path testpage_folder = CORVANE_TESTPAGE_DIR;

// Runs a helper of the test page (waiting for the page's module to have run) and answers
// {"ok": value} or {"error": text}.
Json page(WebDriver& driver, const std::string& helper, const Json& args) {
  return driver.execute_async(
      "const [helper, args, done] = arguments;"
      "(function go() {"
      "  if (window.testpage) Promise.resolve(window.testpage[helper](...args)).then(done);"
      "  else setTimeout(go, 50);"
      "})()",
      {helper, args});
}
Json call(WebDriver& driver, const std::string& cmd, const Json& args = Json::object()) {
  return page(driver, "call", {cmd, args});
}
// Everything the page recorded of the shell's events so far.
Json seen(WebDriver& driver) { return page(driver, "seen", Json::array()); }

// A direct command through the bridge on any page (the real interface too).
Json invoke(WebDriver& driver, const std::string& name, const Json& args = Json::object()) {
  return driver.execute_async(
      "const [name, args, done] = arguments;"
      "window.__corvane.invoke(name, args).then((v) => done({ok: v}),"
      "                                         (e) => done({error: e.message}));",
      {name, args});
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256_base64(const std::string& data) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(data.data()),
                    static_cast<gssize>(data.size()));
  guint8 digest[32];
  gsize size = sizeof digest;
  g_checksum_get_digest(sum, digest, &size);
  g_checksum_free(sum);
  gchar* text = g_base64_encode(digest, size);
  std::string out = text;
  g_free(text);
  return out;
}

// The shell's own files in a base folder (and the empty file each profile folder is locked
// by); everything else below a profile is a profile file.
bool is_shell_file(const fs::path& file) {
  const std::string name = file.filename().string();
  return name == "accounts.json" || name == "shell.json" || name == "lock";
}

// The profile's own files (the shell's two files left out).
std::vector<fs::path> profile_files(const fs::path& profile) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(profile)) {
    if (e.is_regular_file() && !is_shell_file(e.path())) files.push_back(e.path());
  }
  return files;
}

unsigned mode_of(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The Secret Service items of Corvane's profiles.
std::vector<SecretService::Item> profile_keys(DesktopSession& desktop) {
  SessionBus bus(desktop.bus_address());
  SecretService secrets(bus);
  return secrets.search({{"service", "local.corvane.chat"}});
}

bool names_folder(const SecretService::Item& item, const fs::path& folder) {
  for (const auto& [key, value] : item.attributes) {
    if (key != "service" && value == folder.string()) return true;
  }
  return false;
}

class ShellDrive : public ::testing::Test {
 protected:
  RunningServer server{{"--name", "hs1.test"}};
};

TEST(ShellTestPage, ItsModuleIsTheOneThePageLists) {
  // A module edited without its integrity value never runs under the page's policy; this says
  // so at once instead of through a WebDriver wait.
  const std::string html = read_all(testpage_folder / "index.html");
  const std::string digest = sha256_base64(read_all(testpage_folder / "testpage.js"));
  EXPECT_NE(html.find("integrity=\"sha256-" + digest + "\""), std::string::npos)
      << "testpage.js has the digest " << digest;
}

TEST_F(ShellDrive, KeychainKeyEncryptsTheProfileAndOpensItAgain) {
  DesktopSession desktop({.keyring = true});
  const fs::path profile = desktop.root() / "profile";
  const Environment env = {{"CORVANE_AUTOMATION", "1"}, {"CORVANE_PROFILE", profile.string()}};
  const std::string title = "Corvane - @ann.hs1.test";
  std::vector<std::uint8_t> key;
  {
    WebDriver driver(desktop, env);
    driver.open(testpage_program, {"--automation"});
    // The module ran and found the bridge (it may run after the session started).
    EXPECT_TRUE(wait_until([&] {
      return driver.execute("return document.getElementById('state').textContent") == "ready";
    }));

    EXPECT_EQ(call(driver, "me"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call(driver, "send", {{"chat", "nobody"}, {"text", "hi"}}),
              (Json{{"error", "not signed in"}}));
    const Json made =
        call(driver, "register", {{"server", server.url()}, {"name", "ann"}, {"invite", ""}});
    ASSERT_TRUE(made.contains("ok")) << made;
    EXPECT_EQ(made["ok"]["handle"], "ann.hs1.test");
    EXPECT_EQ(call(driver, "chats"), (Json{{"ok", Json::array()}}));
    const Json refused = call(driver, "send", {{"chat", "g:nothing-here"}, {"text", "hi"}});
    // The core's own text, as the core gives it (no "Error: " in front).
    EXPECT_EQ(refused, (Json{{"error", "no contact g:nothing-here (run sync first?)"}}));

    // Signing in titles the window after the handle.
    const std::optional<XWindow> window = desktop.wait_for_window(title);
    ASSERT_TRUE(window) << "no window titled " << title;
    EXPECT_EQ(desktop.window_property(window->id, "_NET_WM_NAME"), "\"" + title + "\"");

    const Picture picture =
        painted_picture(driver, [](const Picture& p) {
          return p.corner == 0x242325u && p.colours > 2;
        }).first;
    const Json inner = driver.execute("return [window.innerWidth, window.innerHeight]");
    EXPECT_EQ(picture.width, inner[0].get<int>());
    EXPECT_EQ(picture.height, inner[1].get<int>());
    EXPECT_EQ(picture.width, window->width);
    EXPECT_EQ(picture.height, window->height);
    EXPECT_EQ(picture.corner, 0x242325u);  // the page's own background: its style sheet loaded
    EXPECT_GT(picture.colours, 2u);        // and the heading drawn on it

    // One keychain item for the profile, holding its 32-byte key.
    const std::vector<SecretService::Item> items = profile_keys(desktop);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(names_folder(items[0], profile));
    ASSERT_EQ(items[0].secret.size(), 32u);
    key = items[0].secret;
    driver.close();
  }

  // Every profile file is encrypted, under the keychain's key.
  const std::vector<fs::path> files = profile_files(profile);
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    const std::string head = read_all(file).substr(0, 16);
    EXPECT_EQ(head.substr(0, 4), "CVP1") << file;
    EXPECT_NE(head.substr(4), "(plain file)") << file;
  }
  const std::string state_text = read_all(profile / "state.json");
  EXPECT_EQ(state_text.find("ann.hs1.test"), std::string::npos);
  platform::set_profile_key(profile, crypto::Secret(key));
  const std::optional<Bytes> state = platform::read_profile_file(profile / "state.json");
  ASSERT_TRUE(state);
  EXPECT_NE(std::string(state->begin(), state->end()).find("ann.hs1.test"), std::string::npos);
  platform::set_profile_key(profile, std::nullopt);

  {
    // A second run reads the key back and opens the signed-in profile.
    WebDriver driver(desktop, env);
    driver.open(testpage_program, {"--automation"});
    const Json me = call(driver, "me");
    ASSERT_TRUE(me.contains("ok") && me["ok"].is_object()) << me;
    EXPECT_EQ(me["ok"]["handle"], "ann.hs1.test");
    EXPECT_TRUE(desktop.wait_for_window(title)) << "the second run isn't titled " << title;
    const std::vector<SecretService::Item> items = profile_keys(desktop);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, key);
    EXPECT_EQ(driver.process().log_text().find("no keychain"), std::string::npos);
    driver.close();
  }
  EXPECT_TRUE(desktop.finish().empty());
}

TEST_F(ShellDrive, WithoutAKeychainTheProfileIsPlainAndThePageIsTold) {
  DesktopSession desktop;  // nothing owns org.freedesktop.secrets
  const fs::path profile = desktop.root() / "profile";
  WebDriver driver(desktop, {{"CORVANE_AUTOMATION", "1"}, {"CORVANE_PROFILE", profile.string()}});
  driver.open(testpage_program, {"--automation"});

  EXPECT_TRUE(wait_until([&] {
    return driver.process().log_text().find("no keychain (") != std::string::npos;
  })) << driver.process().log_text();
  const std::optional<std::string> line =
      line_starting(driver.process().log_text(), "no keychain (");
  ASSERT_TRUE(line);
  const std::string ending = "): the profile is stored unencrypted";
  EXPECT_TRUE(line->size() > ending.size() &&
              line->compare(line->size() - ending.size(), ending.size(), ending) == 0)
      << *line;

  const Json made =
      call(driver, "register", {{"server", server.url()}, {"name", "bea"}, {"invite", ""}});
  ASSERT_TRUE(made.contains("ok")) << made;

  // The page's first updates carry the alert.
  Json updates;
  ASSERT_TRUE(wait_until([&] {
    updates = seen(driver)["updates"];
    return !updates.empty();
  })) << "no \"corvane://updates\" reached the page; it recorded " << seen(driver);
  const Json& first = updates[0];
  ASSERT_TRUE(first.is_array()) << first;
  bool alerted = false;
  for (const Json& update : first) {
    if (update.value("kind", "") != "account-alert") continue;
    alerted = true;
    EXPECT_EQ(update.value("level", ""), "alarm") << update;
    EXPECT_FALSE(update.value("text", "").empty()) << update;
  }
  EXPECT_TRUE(alerted) << updates;

  // The server goes away: the next inbox pass tells the page, and the log says which account.
  server.stop();
  Json offline;
  ASSERT_TRUE(wait_until([&] {
    offline = seen(driver)["offline"];
    return !offline.empty();
  }));
  ASSERT_TRUE(offline[0].is_string()) << offline;
  EXPECT_FALSE(offline[0].get<std::string>().empty());
  EXPECT_TRUE(line_starting(driver.process().log_text(), "sync failed for account 1 (shown): "))
      << driver.process().log_text();

  driver.close();
  // Stored as it was written: plain JSON, no key anywhere.
  const std::string state_text = read_all(profile / "state.json");
  EXPECT_NE(state_text.rfind("CVP1", 0), 0u);
  EXPECT_TRUE(Json::parse(state_text, nullptr, false).is_object()) << state_text.substr(0, 64);
  EXPECT_FALSE(desktop.bus_name_owned("org.freedesktop.secrets"));
  EXPECT_TRUE(desktop.finish().empty());

  // The next start is on a desktop whose keychain answers: the account is there, its files
  // are now encrypted, under the key the keychain holds for the folder.
  DesktopSession with_keychain({.keyring = true});
  std::vector<std::uint8_t> key;
  {
    WebDriver again(with_keychain,
                    {{"CORVANE_AUTOMATION", "1"}, {"CORVANE_PROFILE", profile.string()}});
    again.open(testpage_program, {"--automation"});
    const Json me = call(again, "me");
    ASSERT_TRUE(me.contains("ok") && me["ok"].is_object()) << me << again.process().log_text();
    EXPECT_EQ(me["ok"]["handle"], "bea.hs1.test");
    EXPECT_EQ(call(again, "open_error"), (Json{{"ok", nullptr}}));
    const std::vector<SecretService::Item> items = profile_keys(with_keychain);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(names_folder(items[0], profile));
    ASSERT_EQ(items[0].secret.size(), 32u);
    key = items[0].secret;
    EXPECT_EQ(again.process().log_text().find("couldn't open the profile"), std::string::npos)
        << again.process().log_text();
    again.close();
  }
  const std::vector<fs::path> files = profile_files(profile);
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    const std::string head = read_all(file).substr(0, 16);
    EXPECT_EQ(head.substr(0, 4), "CVP1") << file;
    EXPECT_NE(head.substr(4), "(plain file)") << file;
  }
  platform::set_profile_key(profile, crypto::Secret(key));
  const std::optional<Bytes> state = platform::read_profile_file(profile / "state.json");
  ASSERT_TRUE(state);
  EXPECT_NE(std::string(state->begin(), state->end()).find("bea.hs1.test"), std::string::npos);
  platform::set_profile_key(profile, std::nullopt);
  EXPECT_TRUE(with_keychain.finish().empty());
}

// The window opens and its page asks before the profile has opened: the page's commands wait
// for it and are answered then, not turned away. The profile's state file is a pipe, so the
// opening stops there until the test writes to it.
TEST(ShellStart, ThePageAsksWhileTheProfileOpensAndIsAnsweredOnceItHas) {
  DesktopSession desktop;
  const fs::path profile = desktop.root() / "held";
  fs::create_directories(profile);
  const fs::path state = profile / "state.json";
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);

  WebDriver driver(desktop, {{"CORVANE_AUTOMATION", "1"}, {"CORVANE_PROFILE", profile.string()}});
  driver.open(testpage_program, {"--automation"});
  // A writer can only open the pipe once the opening is reading it; from then on the
  // opening waits for what the test writes.
  int writer = -1;
  ASSERT_TRUE(wait_until([&] {
    writer = ::open(state.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  })) << driver.process().log_text();

  // The command reaches the program before this script's own answer does, and an answer to
  // it would reach the page before the next script runs.
  driver.execute(
      "window.asked = null;"
      "window.__corvane.invoke('call', {cmd: 'open_error', args: {}}).then("
      "  (v) => (window.asked = {ok: v}), (e) => (window.asked = {error: e.message}));");
  EXPECT_EQ(driver.execute("return window.asked;"), Json(nullptr));

  const std::string damaged = "not a profile";
  ASSERT_EQ(::write(writer, damaged.data(), damaged.size()), static_cast<ssize_t>(damaged.size()));
  ::close(writer);
  Json asked;
  ASSERT_TRUE(wait_until([&] {
    asked = driver.execute("return window.asked;");
    return !asked.is_null();
  }));
  // Answered by the opened program: the profile it found damaged, and where.
  ASSERT_TRUE(asked.contains("ok") && asked["ok"].is_object()) << asked;
  EXPECT_EQ(asked["ok"].value("folder", ""), profile.string()) << asked;
  EXPECT_FALSE(asked["ok"].value("error", "").empty()) << asked;
  // Later commands go straight through.
  EXPECT_EQ(invoke(driver, "call", {{"cmd", "me"}, {"args", Json::object()}}),
            (Json{{"ok", nullptr}}));

  driver.close();
  EXPECT_TRUE(desktop.finish().empty());
}

TEST(ShellSecondStart, ANotificationLinkReachesTheRunningProgram) {
  DesktopSession desktop({.keyring = true});
  // No CORVANE_PROFILE: the per-user data folder of the desktop, and one instance per bus.
  const std::vector<std::string> no_profile = {"CORVANE_PROFILE"};
  WebDriver driver(desktop, {{"CORVANE_AUTOMATION", "1"}}, no_profile);
  driver.open(corvane_program, {"--automation"});

  const fs::path base = desktop.data_home() / "local.corvane.app";
  EXPECT_TRUE(fs::is_directory(base / "profile"));
  EXPECT_EQ(mode_of(base), 0700u);
  EXPECT_EQ(mode_of(base / "profile"), 0700u);
  ASSERT_TRUE(wait_until([&] { return desktop.bus_name_owned("local.corvane.app"); }));
  EXPECT_EQ(invoke(driver, "notify_take"), (Json{{"ok", nullptr}}));

  // What neither a notification nor an ordinary start passes is handed over and ignored.
  Child& odd = desktop.start("second",
                             {corvane_program, "https://example.invalid/x", "/etc/passwd",
                              "corvane://notifications?chat=y"},
                             {}, no_profile);
  EXPECT_EQ(odd.wait_exit(), 0) << odd.log_text();
  EXPECT_EQ(invoke(driver, "notify_take"), (Json{{"ok", nullptr}}));

  Child& second =
      desktop.start("second", {corvane_program, "corvane://notification?chat=x"}, {}, no_profile);
  EXPECT_EQ(second.wait_exit(), 0) << second.log_text();
  Json taken;
  ASSERT_TRUE(wait_until([&] {
    taken = invoke(driver, "notify_take");
    return !taken.value("ok", Json()).is_null();
  })) << taken;
  EXPECT_EQ(taken, (Json{{"ok", {{"account", nullptr}, {"chat", "x"}}}}));
  EXPECT_EQ(invoke(driver, "notify_take"), (Json{{"ok", nullptr}}));

  driver.close();
  EXPECT_TRUE(desktop.finish().empty());
}

TEST(ShellConversationWindows, EachChatGetsItsOwnWindowThatKnowsItsChat) {
  DesktopSession desktop({.keyring = true});
  WebDriver driver(desktop, {{"CORVANE_AUTOMATION", "1"},
                             {"CORVANE_PROFILE", (desktop.root() / "profile").string()}});
  driver.open(testpage_program, {"--automation"});
  const std::string main_window = driver.window_handle();
  auto open_chat = [&](const std::string& chat, const std::string& title) {
    return page(driver, "invoke", {"open_chat", {{"chat", chat}, {"title", title}}});
  };
  const Json ok_null = {{"ok", nullptr}};
  EXPECT_EQ(page(driver, "invoke", {"chat_target", Json::object()}), ok_null);

  // Two chat IDs that differ only in one punctuation mark are two chats, two windows.
  EXPECT_EQ(open_chat("g:a/b", "Club"), ok_null);
  EXPECT_EQ(open_chat("g:a:b", "Other club"), ok_null);
  EXPECT_EQ(open_chat("g:a/b", "Club again"), ok_null);  // focuses the first one
  for (const std::string title : {"Club - Conversation", "Other club - Conversation"}) {
    const std::optional<XWindow> w = desktop.wait_for_window(title);
    ASSERT_TRUE(w) << title;
    EXPECT_EQ(w->width, 420) << title;
    EXPECT_EQ(w->height, 480) << title;
  }
  std::set<std::string> targets;
  ASSERT_TRUE(wait_until([&] { return driver.window_handles().size() == 3; }));
  for (const std::string& handle : driver.window_handles()) {
    if (handle == main_window) continue;
    driver.switch_to_window(handle);
    const Json target = page(driver, "invoke", {"chat_target", Json::object()});
    ASSERT_TRUE(target.contains("ok") && target["ok"].is_string()) << target;
    targets.insert(target["ok"].get<std::string>());
  }
  EXPECT_EQ(targets, (std::set<std::string>{"g:a/b", "g:a:b"}));
  for (const XWindow& w : desktop.windows()) EXPECT_NE(w.name, "Club again - Conversation");
  driver.switch_to_window(main_window);
  driver.close();
  EXPECT_TRUE(desktop.finish().empty());
}

// What dunstctl says: the number of notifications on screen, and of those in its history.
int dunst_count(DesktopSession& desktop, const std::string& which) {
  const ToolResult r = desktop.run({"/usr/bin/dunstctl", "count", which});
  return r.status == 0 ? std::atoi(r.output.c_str()) : -1;
}
// The (application name, summary) of every notification in dunst's history.
std::set<std::pair<std::string, std::string>> dunst_history(DesktopSession& desktop) {
  const ToolResult r = desktop.run({"/usr/bin/dunstctl", "history"});
  const Json history = Json::parse(r.output, nullptr, false);
  std::set<std::pair<std::string, std::string>> out;
  if (!history.is_object() || !history["data"].is_array()) return out;
  for (const Json& list : history["data"]) {
    for (const Json& n : list) {
      out.emplace(n["appname"].value("data", ""), n["summary"].value("data", ""));
    }
  }
  return out;
}

TEST(ShellNotifications, AClickOnTheDesktopReachesThePageAndAFakeClickDoesNot) {
  DesktopSession desktop({.keyring = true, .notifications = true});
  const fs::path profile = desktop.root() / "profile";
  WebDriver driver(desktop, {{"CORVANE_AUTOMATION", "1"}, {"CORVANE_PROFILE", profile.string()}});
  driver.open(testpage_program, {"--automation"});
  auto invoke_page = [&](const std::string& name, const Json& args) {
    return page(driver, "invoke", {name, args});
  };
  auto show = [&](const std::string& title, const Json& chat, const Json& account) {
    return invoke_page("notify_show", {{"title", title},
                                       {"body", "a <b> & c"},
                                       {"chat", chat},
                                       {"account", account},
                                       {"silent", false}});
  };
  const Json ok_null = {{"ok", nullptr}};

  // Do-not-disturb drops what comes meanwhile; the setting lands in the base folder.
  EXPECT_EQ(invoke_page("set_dnd", {{"on", true}}), ok_null);
  EXPECT_EQ(show("Dropped", "g:0", nullptr), ok_null);
  EXPECT_EQ(invoke_page("set_dnd", {{"on", false}}), ok_null);
  EXPECT_EQ(Json::parse(read_all(profile / "shell.json"), nullptr, false), (Json{{"dnd", false}}));

  EXPECT_EQ(show("Ann", "g:abc", "ann.hs1.test"), ok_null);
  ASSERT_TRUE(wait_until([&] { return dunst_count(desktop, "displayed") == 1; }));
  // Another client of the bus sends the service's click signal for every id dunst could have
  // given so far: the program must not take it for a click.
  SessionBus faker(desktop.bus_address());
  for (std::uint32_t id = 1; id <= 4; ++id) faker.fake_action_invoked(id, "default");
  // dunst's own command clicks the notification on screen.
  EXPECT_EQ(desktop.run({"/usr/bin/dunstctl", "action", "0"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return !seen(driver)["taken"].empty(); }));
  // dunst leaves a clicked notification on screen; closing it tells the program so.
  EXPECT_EQ(desktop.run({"/usr/bin/dunstctl", "close"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return dunst_count(desktop, "history") == 1; }));

  // A second notification and click: once its target is in, everything the fake clicks could
  // have caused would have arrived before it.
  EXPECT_EQ(show("Bob", "g:def", nullptr), ok_null);
  ASSERT_TRUE(wait_until([&] { return dunst_count(desktop, "displayed") == 1; }));
  EXPECT_EQ(desktop.run({"/usr/bin/dunstctl", "action", "0"}).status, 0);
  Json state;
  ASSERT_TRUE(wait_until([&] {
    state = seen(driver);
    for (const Json& t : state["taken"]) {
      if (t.contains("ok") && t["ok"].is_object() && t["ok"].value("chat", "") == "g:def") {
        return true;
      }
    }
    return false;
  })) << state;
  EXPECT_EQ(state["taken"], (Json{{{"ok", {{"account", "ann.hs1.test"}, {"chat", "g:abc"}}}},
                                  {{"ok", {{"account", nullptr}, {"chat", "g:def"}}}}}));
  EXPECT_EQ(state["dnd"], (Json{true, false}));
  EXPECT_EQ(desktop.run({"/usr/bin/dunstctl", "close"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return dunst_count(desktop, "history") == 2; }));
  EXPECT_EQ(dunst_history(desktop), (std::set<std::pair<std::string, std::string>>{
                                        {"Corvane", "Ann"}, {"Corvane", "Bob"}}));

  driver.close();
  EXPECT_TRUE(desktop.finish().empty());
}

}  // namespace
}  // namespace corvane::test
