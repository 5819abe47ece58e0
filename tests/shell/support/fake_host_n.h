// A `Host` that records what the shell asked of the desktop, for the tray and notification
// tests, and a tray icon that records its item changes. Waiting helpers poll the record under
// its lock with a generous overall limit, never a fixed sleep.
//
// Threads: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/lib/host.h"

namespace corvane::shell::test {

struct Emitted {
  std::string label;  // empty: to every window
  std::string event;
  app::Json payload;
};

struct TrayRecord {
  std::vector<std::pair<std::string, std::string>> texts;  // (id, text)
  std::vector<std::pair<std::string, bool>> checks;        // (id, on)
  bool fail = false;                                       // the icon's calls throw
};

class FakeHost : public lib::Host {
 public:
  void emit(std::string_view event, const app::Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const app::Json& payload) override;
  void set_title(std::string_view, const std::string&) override {}
  bool has_window(std::string_view label) override { return label == "main"; }
  std::optional<std::string> focus_window(std::string_view) override { return std::nullopt; }
  std::optional<std::string> create_window(const lib::WindowSettings&) override { return std::nullopt; }
  void show_main_window() override;
  void hide_window(std::string_view label) override;
  std::optional<std::filesystem::path> save_dialog(const std::string&) override {
    return std::nullopt;
  }
  std::unique_ptr<lib::TrayIcon> create_tray(const std::string& id, const std::string& tooltip,
                                             const std::vector<lib::MenuEntry>& menu,
                                             std::function<void(const std::string&)> on_menu,
                                             std::function<void()> on_activate) override;
  // The tray and notification tests never open links or start the program again.
  void open_uri(const std::string&) override {}
  void relaunch() override {}
  void exit(int code) override;

  // Set before `create_tray`: its failure text (thrown as corvane::Error).
  std::optional<std::string> tray_failure;

  // Snapshots of the record.
  std::vector<Emitted> emitted();
  int shows();
  std::vector<int> exits();
  std::vector<std::string> hidden();
  int trays_created();
  std::vector<lib::MenuEntry> menu();
  std::string tray_id();
  std::string tooltip();
  TrayRecord tray_record();
  void set_tray_failing(bool fail);

  // The callbacks the shell gave `create_tray`.
  void click_menu(const std::string& id);
  void click_icon();

  void reset();

  // Waits until `done` holds on the record (checked under the lock), at most 60 s.
  bool wait(const std::function<bool()>& done);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;  // counts the changes waiters look for
  std::vector<Emitted> emitted_;
  int shows_ = 0;
  std::vector<int> exits_;
  std::vector<std::string> hidden_;
  int trays_ = 0;
  std::vector<lib::MenuEntry> menu_;
  std::string tray_id_, tooltip_;
  std::function<void(const std::string&)> on_menu_;
  std::function<void()> on_activate_;
  std::shared_ptr<TrayRecord> tray_ = std::make_shared<TrayRecord>();
};

}  // namespace corvane::shell::test
