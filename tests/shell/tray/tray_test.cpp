/*
 * Drives the tray's logic without a real icon: a fake host records what it is asked to do, and the
 * tests compare that record with the flags in the state and the bytes of shell.json. The first
 * group builds the state by hand and calls the commands, the close rule and the menu handler
 * directly. The set-up group runs the real set-up against an unreachable bus, a private bus
 * without a tray watcher, and one where the test owns the watcher's name. The quitting flag lives
 * outside the state and outlasts a test, so tests that change it must put it back.
 */
#include "shell/tray/tray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/shell/support/fake_host.h"
#include "tests/support/desktop/bus_client.h"
#include "tests/support/desktop/desktop.h"
#include "tests/support/temp_dir.h"

namespace corvane::shell::tray {
namespace {

using corvane::test::FakeHost;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A state as `setup` leaves it, with or without a tray, without going near a bus, beside the
// program's main window.
struct Fixture {
  // Declared first because the settings path is built from it, and so destroyed last, after the
  // host and the state.
  corvane::test::TempDir dir;
  FakeHost host;
  TrayState state;
  explicit Fixture(bool tray) {
    host.add_window("main");
    state.settings_path = dir / "shell.json";
    if (tray) {
      // No callbacks are needed here: tests with this fixture call the menu handler themselves
      // instead of clicking through the host.
      state.icon = host.create_tray("main", "Corvane", {}, nullptr, nullptr);
    }
  }
};

// Clears the quitting flag in its destructor, so that a test left early by a failed ASSERT doesn't
// leave later tests in a program that seems to be quitting.
struct QuittingReset {
  ~QuittingReset() { lib::quitting() = false; }
};

TEST(Tray, UnreadLabels) {
  // The last count is the largest 64-bit unsigned value: a label made through a signed or narrower
  // type would show a different number.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "No unread messages"},
      {1, "1 unread message"},
      {2, "2 unread messages"},
      {1000, "1000 unread messages"},
      {18446744073709551615ull, "18446744073709551615 unread messages"},
  };
  for (const auto& [n, label] : cases) EXPECT_EQ(unread_label(n), label) << n;
}

TEST(Tray, UnreadCommandChangesTheItemOnlyWithATray) {
  Fixture with(true);
  auto r = unread_command(with.state, 3);
  ASSERT_TRUE(r.ok());
  // Success carries JSON null, the same answer as without a tray, so a caller can't tell from it
  // whether an item changed.
  EXPECT_EQ(r.value(), nullptr);
  auto tray = with.host.tray();
  ASSERT_TRUE(tray.has_value());
  ASSERT_EQ(tray->texts.size(), 1u);
  EXPECT_EQ(tray->texts[0],
            std::make_pair(std::string("unread"), std::string("3 unread messages")));

  // From here the fake refuses text changes, and its reason must come back to the caller word for
  // word.
  with.host.refuse_tray_text("the menu item is gone");
  auto failed = unread_command(with.state, 4);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "the menu item is gone");

  Fixture without(false);
  auto none = unread_command(without.state, 3);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), nullptr);
}

TEST(Tray, SetDndSavesThenFlagsChecksAndEmits) {
  Fixture f(true);
  for (bool on : {true, true, false}) {  // the second "on" still writes and emits
    f.host.reset();
    ASSERT_EQ(set_dnd(f.host, &f.state, on), std::nullopt);
    EXPECT_EQ(f.state.do_not_disturb.load(), on);
    // The file is read back in each round, so the second "on" has to leave it complete as well.
    EXPECT_EQ(read_text(f.state.settings_path), on ? R"({"dnd":true})" : R"({"dnd":false})");
    auto emitted = f.host.emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].label, "");
    EXPECT_EQ(emitted[0].event, "corvane://dnd");
    EXPECT_EQ(emitted[0].payload, on);
    auto tray = f.host.tray();
    ASSERT_TRUE(tray.has_value());
    ASSERT_FALSE(tray->checks.empty());
    EXPECT_EQ(tray->checks.back(), std::make_pair(std::string("dnd"), on));
  }
  // Three marks for three rounds: the host's reset empties the list of emitted events but keeps
  // what the tray recorded. That is why the loop looks at the last mark and not at the count.
  EXPECT_EQ(f.host.tray()->checks.size(), 3u);

  // A check mark that can't be set doesn't undo a saved change.
  f.host.refuse_tray_text("the menu item is gone");
  f.host.reset();
  EXPECT_EQ(set_dnd(f.host, &f.state, true), std::nullopt);
  EXPECT_TRUE(f.state.do_not_disturb.load());
  EXPECT_EQ(f.host.emitted().size(), 1u);
}

TEST(Tray, SetDndThatCantSaveChangesNothing) {
  FakeHost host;
  // A missing state is an error for this command, whereas the menu handler passes over it in
  // silence.
  EXPECT_EQ(set_dnd(host, nullptr, true), "no tray state");

  Fixture f(true);
  write_text(f.dir / "base", "a file, not a folder");
  f.state.settings_path = f.dir / "base" / "shell.json";
  auto err = set_dnd(f.host, &f.state, true);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "couldn't save the setting: " +
                      std::error_code(ENOTDIR, std::generic_category()).message());
  // The flag, the event and the check mark all come after the save, so a failed save leaves the
  // three of them as they were and the page, the menu and the file still agree.
  EXPECT_FALSE(f.state.do_not_disturb.load());
  EXPECT_TRUE(f.host.emitted().empty());
  EXPECT_TRUE(f.host.tray()->checks.empty());
}

TEST(Tray, SetKeepRunningSavesBeforeTheFlag) {
  Fixture f(false);
  write_text(f.state.settings_path, R"({"dnd": false, "theme": "x"})");
  ASSERT_EQ(set_keep_running(f.state, false), std::nullopt);
  EXPECT_FALSE(f.state.keep_running.load());
  EXPECT_EQ(read_text(f.state.settings_path), R"({"dnd":false,"keep_running":false,"theme":"x"})");
  // Unlike do-not-disturb, this setting is changed without telling the page through an event.
  EXPECT_TRUE(f.host.emitted().empty());

  write_text(f.dir / "base", "a file");
  f.state.settings_path = f.dir / "base" / "shell.json";
  auto err = set_keep_running(f.state, true);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->starts_with("couldn't save the setting: ")) << *err;
  // The flag was turned off above and the failed call asked for on, so finding it still off shows
  // that the flag waits for the save.
  EXPECT_FALSE(f.state.keep_running.load());
}

TEST(Tray, KeepRunningStateTellsWhetherATrayExists) {
  Fixture with(true), without(false);
  // Both states report "on" as true: that is the default, and it doesn't depend on a tray. The
  // page needs the second member to know whether the setting can have any effect.
  EXPECT_EQ(keep_running_state(with.state), (app::Json{{"on", true}, {"tray", true}}));
  EXPECT_EQ(keep_running_state(without.state), (app::Json{{"on", true}, {"tray", false}}));
  EXPECT_TRUE(has_tray(with.state));
  EXPECT_FALSE(has_tray(without.state));
}

TEST(Tray, CloseRule) {
  QuittingReset reset;
  struct Case {
    const char* name;
    bool state, tray, keep_running, quitting;
    const char* label;
    // True means the close is to be stopped, which takes a state, a tray, keep-running on, no quit
    // under way and the exact label "main". Each later row breaks one of these.
    bool prevent;
  };
  const Case cases[] = {
      {"tray and keep running hide main", true, true, true, false, "main", true},
      {"keep running off closes", true, true, false, false, "main", false},
      {"no tray closes", true, false, true, false, "main", false},
      {"quitting closes", true, true, true, true, "main", false},
      {"no state closes", false, true, true, false, "main", false},
      {"conversation windows close", true, true, true, false, "chat-6162", false},
      {"a label that merely starts with main closes", true, true, true, false, "main2", false},
  };
  for (const auto& c : cases) {
    Fixture f(c.tray);
    f.state.keep_running = c.keep_running;
    // Set anew for each row, because the flag is shared by all of them: the true of the "quitting"
    // row would otherwise carry over and let the rows after it pass for the wrong reason.
    lib::quitting() = c.quitting;
    EXPECT_EQ(on_close_requested(c.state ? &f.state : nullptr, c.label), c.prevent) << c.name;
  }
}

TEST(Tray, MenuEvents) {
  QuittingReset reset;
  Fixture f(true);

  on_menu_event(f.host, &f.state, "open");
  EXPECT_EQ(f.host.shown_main(), 1);

  // The menu sends an id and no wanted value, so the handler turns the current flag round: off to
  // on here, on to off with the second click.
  on_menu_event(f.host, &f.state, "dnd");
  EXPECT_TRUE(f.state.do_not_disturb.load());
  EXPECT_EQ(read_text(f.state.settings_path), R"({"dnd":true})");
  on_menu_event(f.host, &f.state, "dnd");
  EXPECT_FALSE(f.state.do_not_disturb.load());
  EXPECT_EQ(read_text(f.state.settings_path), R"({"dnd":false})");
  auto emitted = f.host.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].payload, true);
  EXPECT_EQ(emitted[1].payload, false);

  // A failed save from the menu is silent and changes nothing.
  f.state.settings_path = f.dir / "missing" / "shell.json";
  // The folder in this path doesn't exist, so the save fails. The handler has no caller to answer,
  // and the flag stays off.
  on_menu_event(f.host, &f.state, "dnd");
  EXPECT_FALSE(f.state.do_not_disturb.load());
  on_menu_event(f.host, nullptr, "dnd");
  // Still the two events of the successful clicks: neither the failed save nor the missing state
  // added one.
  EXPECT_EQ(f.host.emitted().size(), 2u);

  // Ids without an action, such as that of the unread line, must neither open the window nor end
  // the program.
  on_menu_event(f.host, &f.state, "unread");
  on_menu_event(f.host, &f.state, "");
  EXPECT_TRUE(f.host.exit_codes().empty());
  EXPECT_EQ(f.host.shown_main(), 1);

  // The same window is asked about before and after "quit": the first close is stopped, the last
  // isn't. Without the flag, keep-running would still hold the main window back during the exit.
  EXPECT_TRUE(on_close_requested(&f.state, "main"));
  on_menu_event(f.host, &f.state, "quit");
  EXPECT_TRUE(lib::quitting().load());
  EXPECT_EQ(f.host.exit_codes(), std::vector<int>{0});
  EXPECT_FALSE(on_close_requested(&f.state, "main"));
}

TEST(Tray, IconIsTheSvgFile) {
  auto file = read_text(std::filesystem::path(CORVANE_SOURCE_DIR) / "shell/tray/corvane-chat.svg");
  // A file that can't be opened reads as empty text, so a wrong source folder is caught here
  // before the comparison.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(icon_svg(), file);
}

// ---- set-up: the settings, the bus check and the menu ------------------------------------

struct SetupCase {
  std::unique_ptr<TrayState> state;
  std::string err;
};

// Runs set-up with stderr captured, since the reason for having no tray is reported there and not
// in the returned state. The capture has to be ended before another one can start.
SetupCase run_setup(FakeHost& host, const std::filesystem::path& base) {
  testing::internal::CaptureStderr();
  SetupCase r;
  r.state = setup(host, base);
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

TEST(TraySetup, ReadsTheSettingsAndWritesNothing) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1);
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool keep_running, dnd;
  };
  const Case cases[] = {
      {"no file", std::nullopt, true, false},
      {"ill-typed members", R"({"keep_running": "yes", "dnd": 1})", true, false},
      {"an array", "[1, 2]", true, false},
      {"not JSON", "{", true, false},
      {"both set", R"({"keep_running": false, "dnd": true})", false, true},
  };
  for (const auto& c : cases) {
    corvane::test::TempDir dir;
    if (c.file) write_text(dir / "shell.json", *c.file);
    FakeHost host;
    auto r = run_setup(host, dir.path());
    EXPECT_EQ(r.state->settings_path, dir / "shell.json") << c.name;
    EXPECT_EQ(r.state->keep_running.load(), c.keep_running) << c.name;
    EXPECT_EQ(r.state->do_not_disturb.load(), c.dnd) << c.name;
    // Set-up must not create the file: it exists afterwards exactly when the case wrote one.
    EXPECT_EQ(std::filesystem::exists(dir / "shell.json"), c.file.has_value()) << c.name;
    if (c.file) {
      EXPECT_EQ(read_text(dir / "shell.json"), *c.file) << c.name;
    }
    // Without a bus there is no tray: the one line, and closing quits.
    EXPECT_FALSE(has_tray(*r.state)) << c.name;
    // The bus is checked before the host is asked for an icon, so no request reaches it.
    EXPECT_EQ(host.tray_requests(), 0) << c.name;
    // Just the two ends are compared, as the reason in the brackets depends on how the connection
    // failed.
    EXPECT_TRUE(r.err.starts_with("no tray icon (")) << r.err;
    EXPECT_TRUE(r.err.ends_with("): closing the window quits Corvane\n")) << r.err;
  }
}

TEST(TraySetup, NoStatusNotifierHostMeansNoTray) {
  // A private bus is enough because the host is a fake that draws nothing. This bus can be reached
  // but nobody owns the watcher's name, which gives a different reason from an unreachable bus.
  corvane::test::DesktopSession desktop({.x_server = false});
  desktop.make_current();
  corvane::test::TempDir dir;
  FakeHost host;
  auto r = run_setup(host, dir.path());
  EXPECT_EQ(r.err, "no tray icon (this desktop has no tray): closing the window quits Corvane\n");
  EXPECT_EQ(host.tray_requests(), 0);
  EXPECT_FALSE(has_tray(*r.state));
  // The saved wish stays on even though it can't take effect; the missing tray alone lets the
  // window close.
  EXPECT_EQ(keep_running_state(*r.state), (app::Json{{"on", true}, {"tray", false}}));
  EXPECT_FALSE(on_close_requested(r.state.get(), "main"));
  // Do-not-disturb still works from the page.
  EXPECT_EQ(set_dnd(host, r.state.get(), true), std::nullopt);
  EXPECT_TRUE(r.state->do_not_disturb.load());
}

TEST(TraySetup, BuildsTheMenuWhenAWatcherIsThere) {
  corvane::test::DesktopSession desktop({.x_server = false});
  desktop.make_current();
  corvane::test::BusClient watcher(desktop.bus_address());
  // Owning this name is all the test does to make set-up believe in a tray; it has to happen
  // before set-up runs.
  ASSERT_TRUE(watcher.own("org.kde.StatusNotifierWatcher"));

  corvane::test::TempDir dir;
  write_text(dir / "shell.json", R"({"dnd": true})");
  FakeHost host;
  host.add_window("main");
  auto r = run_setup(host, dir.path());
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(has_tray(*r.state));
  auto tray = host.tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(host.tray_requests(), 1);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->tooltip, "Corvane");

  using Kind = lib::MenuEntry::Kind;
  struct Row {
    Kind kind;
    const char* id;
    const char* text;
    bool enabled, checked;
  };
  const Row expected[] = {
      {Kind::Item, "open", "Open Corvane", true, false},
      {Kind::Item, "unread", "No unread messages", false, false},
      {Kind::Separator, "", "", true, false},
      {Kind::Check, "dnd", "Do not disturb", true, true},
      {Kind::Separator, "", "", true, false},
      {Kind::Item, "quit", "Quit Corvane", true, false},
  };
  const auto& menu = tray->menu;
  // Fatal on a mismatch, because the loop below uses the menu's size to index the expected rows.
  ASSERT_EQ(menu.size(), std::size(expected));
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].kind, expected[i].kind) << i;
    // Separators are compared by kind and place alone; their other fields carry no meaning for the
    // menu.
    if (menu[i].kind == Kind::Separator) continue;
    EXPECT_EQ(menu[i].id, expected[i].id) << i;
    EXPECT_EQ(menu[i].text, expected[i].text) << i;
    EXPECT_EQ(menu[i].enabled, expected[i].enabled) << i;
    EXPECT_EQ(menu[i].checked, expected[i].checked) << i;
  }

  // The callbacks given to the icon lead to the state set-up returned.
  host.click_menu("dnd");
  // The file had it on, so the menu started checked and one click turns it off.
  EXPECT_FALSE(r.state->do_not_disturb.load());
  EXPECT_EQ(read_text(dir / "shell.json"), R"({"dnd":false})");
  host.click_icon();
  host.click_menu("open");
  // One for the click on the icon and one for "open": both lead to the main window.
  EXPECT_EQ(host.shown_main(), 2);
  EXPECT_TRUE(on_close_requested(r.state.get(), "main"));
}

TEST(TraySetup, AToolkitThatCantBuildTheIconGivesTheReason) {
  corvane::test::DesktopSession desktop({.x_server = false});
  desktop.make_current();
  corvane::test::BusClient watcher(desktop.bus_address());
  ASSERT_TRUE(watcher.own("org.kde.StatusNotifierWatcher"));
  corvane::test::TempDir dir;
  FakeHost host;
  // The watcher is present this time, so set-up gets as far as asking for the icon. The host's own
  // reason then takes the place in the brackets, and the program goes on without a tray.
  host.refuse_tray("no app icon");
  auto r = run_setup(host, dir.path());
  EXPECT_EQ(r.err, "no tray icon (no app icon): closing the window quits Corvane\n");
  EXPECT_FALSE(has_tray(*r.state));
}

}  // namespace
}  // namespace corvane::shell::tray
