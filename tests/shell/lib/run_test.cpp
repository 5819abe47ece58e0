// The program itself on a private desktop with a keyring: its window, its profile key in the
// keychain, two instances with their own profile folders side by side, and what closing its
// window does with and without a tray.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "shell/lib/keychain.h"
#include "tests/support/desktop/desktop.h"
#include "tests/support/desktop/tray_host.h"

namespace corvane::shell::lib {
namespace {

namespace fs = std::filesystem;

std::size_t windows_named(test::DesktopSession& desktop, const std::string& name, int w, int h) {
  std::size_t n = 0;
  for (const test::XWindow& x : desktop.windows())
    n += x.name == name && x.width == w && x.height == h;
  return n;
}

TEST(Program, StartsWithItsWindowAndKeepsTheProfileKeyInTheKeychain) {
  test::DesktopOptions options;
  options.keyring = true;
  test::DesktopSession desktop(options);
  desktop.make_current();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  const fs::path ann = desktop.root() / "ann";
  const fs::path bob = desktop.root() / "bob";
  test::Child& first = desktop.start("corvane-ann", {CORVANE_PATH}, {{"CORVANE_PROFILE", ann}});
  ASSERT_TRUE(test::wait_until([&] { return windows_named(desktop, "Corvane", 1000, 680) == 1; }))
      << first.log_text();

  std::unique_ptr<Keychain> keychain = secret_service_keychain();
  ASSERT_TRUE(test::wait_until([&] {
    return std::holds_alternative<crypto::Secret>(keychain->lookup(ann.string()));
  })) << first.log_text();
  EXPECT_EQ(std::get<crypto::Secret>(keychain->lookup(ann.string())).size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(ann.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another profile folder, another instance beside the first.
  test::Child& second = desktop.start("corvane-bob", {CORVANE_PATH}, {{"CORVANE_PROFILE", bob}});
  ASSERT_TRUE(test::wait_until([&] { return windows_named(desktop, "Corvane", 1000, 680) == 2; }))
      << second.log_text();
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
  EXPECT_THAT(first.log_text(), testing::Not(testing::HasSubstr("unencrypted")));
  g_object_unref(bus);
}

TEST(Program, ASecondStartHandsOverOnlyNotificationLinks) {
  test::DesktopSession desktop;
  // No CORVANE_PROFILE: one instance per user, its accounts in the data folder.
  test::Child& first = desktop.start("corvane", {CORVANE_PATH});
  ASSERT_TRUE(test::wait_until([&] { return windows_named(desktop, "Corvane", 1000, 680) == 1; }))
      << first.log_text();
  EXPECT_TRUE(test::wait_until(
      [&] { return fs::is_directory(desktop.data_home() / "local.corvane.app" / "profile"); }));

  test::Child& second =
      desktop.start("corvane-again", {CORVANE_PATH, "--evil", "corvane://notification?chat=x"});
  EXPECT_EQ(second.wait_exit(), 0) << second.log_text();
  ASSERT_TRUE(test::wait_until([&] {
    return first.log_text().find(
               "a second start passed 1 argument that isn't a notification "
               "link; ignored") != std::string::npos;
  })) << first.log_text();
  EXPECT_EQ(windows_named(desktop, "Corvane", 1000, 680), 1u) << "no second window";
  EXPECT_TRUE(first.running());
}

// CORVANE_PROFILE turns the single-instance service off, so the folder's own lock is what
// keeps a second instance off it; a crash of the first frees the folder for the next start.
TEST(Program, ASecondStartOnAProfileFolderInUseEndsWithTheReason) {
  test::DesktopSession desktop;
  const fs::path folder = desktop.root() / "ann";
  const test::Environment env = {{"CORVANE_PROFILE", folder.string()}};
  test::Child& first = desktop.start("corvane-ann", {CORVANE_PATH}, env);
  ASSERT_TRUE(test::wait_until([&] { return windows_named(desktop, "Corvane", 1000, 680) == 1; }))
      << first.log_text();

  test::Child& second = desktop.start("corvane-ann-again", {CORVANE_PATH}, env);
  EXPECT_EQ(second.wait_exit(), 1) << second.log_text();
  EXPECT_THAT(second.log_text(),
              testing::HasSubstr("Corvane can't start: another Corvane is already using " +
                                 folder.string() + "\n"));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(windows_named(desktop, "Corvane", 1000, 680), 1u) << "no second window";

  // Killed, the first leaves nothing that keeps the folder held.
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
  ASSERT_TRUE(test::wait_until([&] { return windows_named(desktop, "Corvane", 1000, 680) == 0; }));
  test::Child& third = desktop.start("corvane-ann-after", {CORVANE_PATH}, env);
  ASSERT_TRUE(test::wait_until([&] { return windows_named(desktop, "Corvane", 1000, 680) == 1; }))
      << third.log_text();
  EXPECT_TRUE(third.running());
}

// The program's main window as the X server lists it: named "Corvane", at its starting size.
std::optional<test::XWindow> main_window(test::DesktopSession& desktop) {
  for (const test::XWindow& x : desktop.windows()) {
    if (x.name == "Corvane" && x.width == 1000 && x.height == 680) return x;
  }
  return std::nullopt;
}

bool main_window_shown(test::DesktopSession& desktop) {
  const std::optional<test::XWindow> window = main_window(desktop);
  return window && desktop.window_shown(window->id) == true;
}

TEST(Program, WithATrayClosingTheWindowHidesItAndOpenCorvaneBringsItBack) {
  test::DesktopSession desktop;
  // The panel's tray is up before the program starts, as on a desktop that has one.
  test::TrayHost tray(desktop.bus_address());
  test::Child& corvane = desktop.start("corvane", {CORVANE_PATH},
                                       {{"CORVANE_PROFILE", (desktop.root() / "ann").string()}});
  ASSERT_TRUE(test::wait_until([&] { return main_window_shown(desktop); })) << corvane.log_text();
  const std::optional<test::TrayHost::MenuAddress> menu = tray.wait_for_menu();
  ASSERT_TRUE(menu) << corvane.log_text();
  test::TrayMenu entries;
  ASSERT_TRUE(test::wait_until([&] {
    entries = tray.menu(*menu);
    return entries.count("Open Corvane") > 0;
  })) << corvane.log_text();

  for (int round = 0; round < 2; ++round) {
    const std::optional<test::XWindow> window = main_window(desktop);
    ASSERT_TRUE(window) << round;
    ASSERT_TRUE(desktop.close_window(window->id)) << round;
    ASSERT_TRUE(test::wait_until([&] { return desktop.window_shown(window->id) == false; }))
        << round << ": " << corvane.log_text();
    EXPECT_TRUE(corvane.running()) << round;

    tray.click(*menu, entries["Open Corvane"].id);
    ASSERT_TRUE(test::wait_until([&] { return main_window_shown(desktop); }))
        << round << ": " << corvane.log_text();
    EXPECT_TRUE(corvane.running()) << round;
  }
}

TEST(Program, WithoutATrayClosingTheWindowQuits) {
  test::DesktopSession desktop;
  test::Child& corvane = desktop.start("corvane", {CORVANE_PATH},
                                       {{"CORVANE_PROFILE", (desktop.root() / "ann").string()}});
  ASSERT_TRUE(test::wait_until([&] { return main_window_shown(desktop); })) << corvane.log_text();
  const std::optional<test::XWindow> window = main_window(desktop);
  ASSERT_TRUE(window);
  ASSERT_TRUE(desktop.close_window(window->id));
  EXPECT_EQ(corvane.wait_exit(), 0) << corvane.log_text();
  EXPECT_THAT(corvane.log_text(), testing::HasSubstr("closing the window quits Corvane"));
  EXPECT_FALSE(main_window(desktop));
}

// The environment of the session's web process (the program is the only one to start one),
// once it runs.
std::optional<std::vector<std::string>> web_process_environment(test::DesktopSession& desktop) {
  for (const pid_t pid : desktop.marked_processes())
    if (test::process_name(pid) == "WebKitWebProces") return test::process_environment(pid);
  return std::nullopt;
}

// The engine settings the shell gives its web process: each one unless the user set it.
TEST(Program, TheWebProcessGetsTheShellsEngineSettingsUnlessTheUserChoseOtherwise) {
  struct Case {
    std::string name;
    std::optional<std::string> set;
    std::string expected;
  };
  for (const Case& c :
       {Case{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", std::nullopt, "1"},
        Case{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", "0"},
        Case{"JSC_useFTLJIT", std::nullopt, "false"}, Case{"JSC_useFTLJIT", "true", "true"}}) {
    SCOPED_TRACE(c.name + " " + c.set.value_or("(not set)"));
    test::DesktopSession desktop;
    test::Environment extra{{"CORVANE_PROFILE", (desktop.root() / "ann").string()}};
    std::vector<std::string> remove;
    if (c.set)
      extra[c.name] = *c.set;
    else
      remove.push_back(c.name);
    test::Child& corvane = desktop.start("corvane", {CORVANE_PATH}, extra, remove);
    ASSERT_TRUE(test::wait_until([&] { return main_window_shown(desktop); })) << corvane.log_text();
    std::optional<std::vector<std::string>> vars;
    ASSERT_TRUE(test::wait_until([&] {
      return (vars = web_process_environment(desktop)).has_value();
    })) << corvane.log_text();
    EXPECT_THAT(*vars, testing::Contains(c.name + "=" + c.expected));
  }
}

}  // namespace
}  // namespace corvane::shell::lib
