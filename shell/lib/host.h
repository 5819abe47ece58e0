// The seam between the shell's logic and the desktop: windows, events to the page, the save
// dialog, the tray icon, the user's browser and the end (or fresh start) of the program.
//
// Shell logic never calls the toolkit itself; it talks to a `Host`. The real one (gtk_host.h)
// wraps the web-view application; tests use a fake that records what was asked of it.
//
// Threads: every member may be called from any thread. The real host carries the work to the
// interface thread and, where a member answers, waits for it there. `save_dialog` blocks its
// caller until the user decides, so it is never called on the interface thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/core.h"

namespace corvane::shell::lib {

struct WindowSettings {
  std::string label, title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
};

// One tray menu entry; a separator ignores the other members.
struct MenuEntry {
  enum class Kind { Item, Check, Separator } kind = Kind::Item;
  std::string id, text;
  bool enabled = true, checked = false;
};

// A built tray icon. The calls throw corvane::Error on failure.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_text(const std::string& id, const std::string& text) = 0;
  virtual void set_checked(const std::string& id, bool on) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // To every window.
  virtual void emit(std::string_view event, const app::Json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event,
                       const app::Json& payload) = 0;
  // No such window: nothing.
  virtual void set_title(std::string_view label, const std::string& title) = 0;
  virtual bool has_window(std::string_view label) = 0;
  // The error text, if any.
  virtual std::optional<std::string> focus_window(std::string_view label) = 0;
  virtual std::optional<std::string> create_window(const WindowSettings& wanted) = 0;
  // Unminimises, shows and focuses window "main"; without one, nothing.
  virtual void show_main_window() = 0;
  virtual void hide_window(std::string_view label) = 0;
  // Blocks the calling thread (never the interface thread) until the user chooses or
  // cancels; no value is a cancel.
  virtual std::optional<std::filesystem::path> save_dialog(const std::string& suggested_name) = 0;
  // Builds the tray icon: menu clicks go to `on_menu` with the entry's id, a left click on
  // the icon to `on_activate`. Throws corvane::Error with the reason when it can't.
  virtual std::unique_ptr<TrayIcon> create_tray(const std::string& id, const std::string& tooltip,
                                                const std::vector<MenuEntry>& menu,
                                                std::function<void(const std::string&)> on_menu,
                                                std::function<void()> on_activate) = 0;
  // Hands the link to the desktop's default handler (the user's browser for an https link);
  // a failure is one line on standard error. The caller has checked the link.
  virtual void open_uri(const std::string& uri) = 0;
  // Replaces the running program with a fresh start of it, same arguments.
  virtual void relaunch() = 0;
  virtual void exit(int code) = 0;
};

// Process-wide; set once, when the application is to end.
std::atomic<bool>& quitting();

// Process-wide; set when the program is to start again once it has ended (`run` does it).
std::atomic<bool>& restart_requested();

}  // namespace corvane::shell::lib
