// The real tray: the program's own host and the toolkit's indicator icon on a private bus and
// display, with a status- notifier watcher of the test's own. The test reads the exported menu over
// com.canonical.dbusmenu and clicks its entries the way a desktop's tray host does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "shell/lib/gtk_host.h"
#include "shell/tray/tray.h"
#include "tests/support/desktop/desktop.h"
#include "tests/support/desktop/tray_host.h"
#include "tests/support/temp_dir.h"
#include "webview/app.h"

namespace corvane::shell::tray {
namespace {

using corvane::test::TrayHost;
using corvane::test::TrayMenu;
using corvane::test::wait_until;

// The program's own host, with a record of what the shell emitted and of the exits it asked
// for; everything goes on to the real host.
class RecordingHost : public lib::Host {
 public:
  explicit RecordingHost(lib::Host& real) : real_(real) {}
  void emit(std::string_view event, const app::Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      emitted_.emplace_back(event, payload);
    }
    real_.emit(event, payload);
  }
  void emit_to(std::string_view label, std::string_view event, const app::Json& p) override {
    real_.emit_to(label, event, p);
  }
  void set_title(std::string_view label, const std::string& title) override {
    real_.set_title(label, title);
  }
  bool has_window(std::string_view label) override { return real_.has_window(label); }
  std::optional<std::string> focus_window(std::string_view label) override {
    return real_.focus_window(label);
  }
  std::optional<std::string> create_window(const lib::WindowSettings& wanted) override {
    return real_.create_window(wanted);
  }
  void show_main_window() override { real_.show_main_window(); }
  void hide_window(std::string_view label) override { real_.hide_window(label); }
  std::optional<std::filesystem::path> save_dialog(const std::string& name) override {
    return real_.save_dialog(name);
  }
  std::unique_ptr<lib::TrayIcon> create_tray(const std::string& id, const std::string& tooltip,
                                             const std::vector<lib::MenuEntry>& menu,
                                             std::function<void(const std::string&)> on_menu,
                                             std::function<void()> on_activate) override {
    return real_.create_tray(id, tooltip, menu, std::move(on_menu), std::move(on_activate));
  }
  void open_uri(const std::string& uri) override { real_.open_uri(uri); }
  void relaunch() override { real_.relaunch(); }
  void exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      exits_.push_back(code);
    }
    real_.exit(code);
  }

  std::vector<std::pair<std::string, app::Json>> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mutex_);
    return exits_;
  }

 private:
  lib::Host& real_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, app::Json>> emitted_;
  std::vector<int> exits_;
};

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One X server and session bus for every test here: the toolkit opens its display once per
// process and keeps it.
struct SharedDesktop {
  corvane::test::DesktopSession session;
  SharedDesktop() { session.make_current(); }
};
SharedDesktop& shared_desktop() {
  static SharedDesktop desktop;
  return desktop;
}

TEST(TrayMenu, TheExportedMenuDrivesTheShell) {
  TrayHost tray(shared_desktop().session.bus_address());
  corvane::test::TempDir base;
  std::ofstream(base / "corvane-chat.svg") << icon_svg();

  webview::App app(webview::AppConfig{"local.corvane.traytest", false, nullptr, "", false});
  lib::GtkHost gtk_host(app, (base / "corvane-chat.svg").string());
  RecordingHost host(gtk_host);
  std::unique_ptr<TrayState> state;
  std::thread driver;

  // What the driver saw, checked once the event loop has ended.
  std::string failure;
  bool had_tray = false;
  std::int32_t toggle_before = -2, toggle_after = -2;
  bool dnd_after = false;
  std::string file_after;
  bool unread_seen = false;

  app.on_ready([&] {
    // The event loop lasts as long as a window does, as the program's own "main" would.
    if (auto err = app.create_window({"main", "Corvane", "index.html", 400, 300, 0, 0})) {
      failure = "no window: " + *err;
      return;
    }
    testing::internal::CaptureStderr();
    state = setup(host, base.path());
    std::string err = testing::internal::GetCapturedStderr();
    had_tray = has_tray(*state);
    if (!had_tray) {
      failure = "no tray: " + err;
      app.quit(1);
      return;
    }
    driver = std::thread([&] {
      auto finish = [&](std::string why) {
        failure = std::move(why);
        app.quit(1);
      };
      const std::optional<TrayHost::MenuAddress> menu = tray.wait_for_menu();
      if (!menu) return finish("the icon never registered with the watcher, or has no menu");
      TrayMenu items;
      wait_until([&] {
        items = tray.menu(*menu);
        return items.count("Do not disturb") && items.count("Quit Corvane");
      });
      if (!items.count("Do not disturb")) return finish("the menu has no \"Do not disturb\"");
      toggle_before = items["Do not disturb"].toggle;

      tray.click(*menu, items["Do not disturb"].id);
      if (!wait_until([&] { return !host.emitted().empty(); })) {
        return finish("the click never reached the shell");
      }
      dnd_after = state->do_not_disturb.load();
      file_after = read_text(base / "shell.json");
      wait_until([&] {
        toggle_after = tray.menu(*menu)["Do not disturb"].toggle;
        return toggle_after == 1;
      });

      (void)unread_command(*state, 5);
      unread_seen = wait_until([&] { return tray.menu(*menu).count("5 unread messages") > 0; });

      // "Quit Corvane" ends the event loop through the host.
      tray.click(*menu, items["Quit Corvane"].id);
    });
  });

  char name[] = "corvane-tray-test";
  char* argv[] = {name, nullptr};
  int code = app.run(1, argv);
  if (driver.joinable()) driver.join();

  ASSERT_EQ(failure, "");
  EXPECT_TRUE(had_tray);
  EXPECT_EQ(toggle_before, 0);
  EXPECT_TRUE(dnd_after);
  EXPECT_EQ(file_after, R"({"dnd":true})");
  auto emitted = host.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "corvane://dnd");
  EXPECT_EQ(emitted[0].second, true);
  EXPECT_EQ(toggle_after, 1);
  EXPECT_TRUE(unread_seen);
  EXPECT_TRUE(lib::quitting().load());
  EXPECT_EQ(host.exits(), std::vector<int>{0});
  EXPECT_EQ(code, 0);
}

// Ends the process when the test it guards hasn't finished long after it should have: a
// deadlocked interface thread never returns to the test, so only this can report it.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::minutes limit) {
    thread_ = std::thread([this, what = std::move(what), limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "%s: still not finished after %d minutes\n", what.c_str(),
                     static_cast<int>(limit.count()));
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(TrayMenu, UnreadCountsFromAWorkerNeverStallTheInterfaceThreadsReads) {
  TrayHost tray(shared_desktop().session.bus_address());
  corvane::test::TempDir base;
  std::ofstream(base / "corvane-chat.svg") << icon_svg();

  webview::App app(webview::AppConfig{"local.corvane.traytest", false, nullptr, "", false});
  lib::GtkHost host(app, (base / "corvane-chat.svg").string());
  std::unique_ptr<TrayState> state;
  std::thread worker, reader;
  constexpr int rounds = 3000;
  std::atomic<int> counts_set{0}, reads{0};
  std::string failure;

  app.on_ready([&] {
    if (auto err = app.create_window({"main", "Corvane", "index.html", 400, 300, 0, 0})) {
      failure = "no window: " + *err;
      return;
    }
    testing::internal::CaptureStderr();
    state = setup(host, base.path());
    const std::string err = testing::internal::GetCapturedStderr();
    if (!has_tray(*state)) {
      failure = "no tray: " + err;
      app.quit(1);
      return;
    }
    // A worker changes the count, as `tray_unread` does; every change waits for the interface
    // thread.
    worker = std::thread([&] {
      for (int i = 0; i < rounds; ++i) {
        if (!unread_command(*state, static_cast<std::uint64_t>(i)).ok()) break;
        ++counts_set;
      }
    });
    // Meanwhile the interface thread answers what the page's `keep_running` and the close rule
    // ask, and now and then switches do-not-disturb, each time waited for as a synchronous
    // command is.
    reader = std::thread([&] {
      for (int i = 0; i < rounds; ++i) {
        std::promise<void> done;
        app.post([&, i] {
          (void)keep_running_state(*state);
          (void)on_close_requested(state.get(), "main");
          if (i % 64 == 0) (void)set_dnd(host, state.get(), i % 128 == 0);
          ++reads;
          done.set_value();
        });
        done.get_future().wait();
      }
      worker.join();
      app.quit(0);
    });
  });

  int code = 0;
  {
    Watchdog watchdog("unread counts against the interface thread's reads",
                      std::chrono::minutes(10));
    char name[] = "corvane-tray-test";
    char* argv[] = {name, nullptr};
    code = app.run(1, argv);
    if (reader.joinable()) reader.join();
    if (worker.joinable()) worker.join();
  }

  ASSERT_EQ(failure, "");
  EXPECT_EQ(counts_set.load(), rounds);
  EXPECT_EQ(reads.load(), rounds);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvane::shell::tray
