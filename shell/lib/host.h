// The seam between the shell's logic and the desktop toolkit.
//
// Shell logic never calls GTK; it talks to a `Host`. The real one wraps the web-view
// application; tests use a fake that records calls.
//
// Threads: every member may be called from any thread: the real host carries the work to the
// interface thread and, where it answers, waits for it there.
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

struct WindowSpec {
  std::string label, title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
};

struct MenuEntry {  // one tray menu entry; kind Separator ignores the rest
  enum class Kind { Item, Check, Separator } kind = Kind::Item;
  std::string id, text;
  bool enabled = true, checked = false;
};

class TrayIcon {  // a built tray icon; the calls throw corvane::Error on failure
 public:
  virtual ~TrayIcon() = default;
  virtual void set_text(const std::string& id, const std::string& text) = 0;
  virtual void set_checked(const std::string& id, bool on) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual void emit(std::string_view event, const app::Json& payload) = 0;  // every window
  virtual void emit_to(std::string_view label, std::string_view event,
                       const app::Json& payload) = 0;
  virtual void set_title(std::string_view label, const std::string& title) = 0;  // none: no-op
  virtual bool has_window(std::string_view label) = 0;
  virtual std::optional<std::string> focus_window(std::string_view label) = 0;  // error text
  virtual std::optional<std::string> create_window(const WindowSpec& spec) = 0;  // error text
  virtual void show_main_window() = 0;  // unminimise, show, focus "main"; none: nothing
  virtual void hide_window(std::string_view label) = 0;
  // Blocks the calling thread (never the interface thread) until the user chooses or
  // cancels; nullopt is a cancel.
  virtual std::optional<std::filesystem::path> save_dialog(const std::string& suggested_name) = 0;
  // Builds the tray icon (id, tooltip, menu; menu clicks go to on_menu with the entry's id, a
  // left click on the icon to on_activate). Fails with the reason text.
  virtual std::unique_ptr<TrayIcon> create_tray(const std::string& id, const std::string& tooltip,
                                                const std::vector<MenuEntry>& menu,
                                                std::function<void(const std::string&)> on_menu,
                                                std::function<void()> on_activate) = 0;
  virtual void exit(int code) = 0;
};

std::atomic<bool>& quitting();  // process-wide, set once when the application is to end

}  // namespace corvane::shell::lib
