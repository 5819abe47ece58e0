// A desktop for tests of the shell's logic: it records every event, title and window asked
// of it, answers the save dialog with what the test set, and builds a tray or refuses to.
// A test whose shell works on threads of its own (the notification thread) waits on the
// record rather than sleeping.
//
// Threads: every member may be called from any thread (a mutex guards the records), like the
// real host's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/lib/host.h"

namespace corvane::test {

struct Emitted {
  std::string label;  // empty: to every window
  std::string event;
  app::Json payload;
};

class FakeTray;

class FakeHost final : public shell::lib::Host {
 public:
  void emit(std::string_view event, const app::Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const app::Json& payload) override;
  void set_title(std::string_view label, const std::string& title) override;
  bool has_window(std::string_view label) override;
  std::optional<std::string> focus_window(std::string_view label) override;
  std::optional<std::string> create_window(const shell::lib::WindowSettings& wanted) override;
  void show_main_window() override;
  void hide_window(std::string_view label) override;
  std::optional<std::filesystem::path> save_dialog(const std::string& suggested_name) override;
  std::unique_ptr<shell::lib::TrayIcon> create_tray(const std::string& id,
                                                    const std::string& tooltip,
                                                    const std::vector<shell::lib::MenuEntry>& menu,
                                                    std::function<void(const std::string&)> on_menu,
                                                    std::function<void()> on_activate) override;
  void open_uri(const std::string& uri) override;
  void relaunch() override;
  void exit(int code) override;

  // ---- What the test sets ----
  void add_window(const std::string& label, const std::string& title = "Corvane");
  void answer_save_dialog(std::optional<std::filesystem::path> path);
  void refuse_windows(std::string why);    // create_window fails with this text
  void refuse_tray(std::string why);       // create_tray throws with this text
  void refuse_tray_text(std::string why);  // the tray's set_text/set_checked throw, from now on
  // Forgets the calls recorded so far. The windows and their titles, the tray with its texts
  // and checks, and what the test set stay.
  void reset();

  // ---- What the test reads ----
  std::vector<Emitted> emitted();
  std::vector<Emitted> emitted(std::string_view event);
  std::optional<std::string> title(const std::string& label);
  std::vector<shell::lib::WindowSettings> created();
  std::vector<std::string> focused();
  std::vector<std::string> hidden();
  std::vector<std::string> dialog_names();  // every name the save dialog proposed
  int shown_main();                         // show_main_window calls that found "main"
  std::optional<int> exit_code();           // the last one asked for
  std::vector<int> exit_codes();            // every one, in order
  std::vector<std::string> opened();        // every link handed to open_uri
  int relaunches();
  // The tray as built: its menu, and every text and check set since, in order.
  struct Tray {
    std::string id, tooltip;
    std::vector<shell::lib::MenuEntry> menu;
    std::function<void(const std::string&)> on_menu;
    std::function<void()> on_activate;
    std::vector<std::pair<std::string, std::string>> texts;  // (entry id, text)
    std::vector<std::pair<std::string, bool>> checks;        // (entry id, on)
  };
  std::optional<Tray> tray();
  int tray_requests();  // create_tray calls, the refused ones too
  // Call the tray's handlers as a click on the entry, or on the icon itself, would.
  void click_menu(const std::string& id);
  void click_icon();

  // Waits until `done` holds, at most 60 s, looking again after every change to the record;
  // false if it never did. `done` runs without the lock, so it may read the snapshots above.
  bool wait(const std::function<bool()>& done);

 private:
  friend class FakeTray;
  class Change;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;  // counts the changes, so that a waiter misses none
  std::vector<Emitted> emitted_;
  std::map<std::string, std::string, std::less<>> windows_;  // label -> title
  std::vector<shell::lib::WindowSettings> created_;
  std::vector<std::string> focused_, hidden_, dialog_names_;
  std::optional<std::filesystem::path> save_answer_;
  int shown_main_ = 0;
  std::vector<int> exit_codes_;
  std::vector<std::string> opened_;
  int relaunches_ = 0;
  std::optional<std::string> window_refusal_, tray_refusal_, tray_text_refusal_;
  std::optional<Tray> tray_;
  int tray_requests_ = 0;
};

}  // namespace corvane::test
