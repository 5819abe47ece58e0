// The tray icon and its menu, do-not-disturb and keep-running (close to tray).
//
// One `TrayState` is made at set-up and lives to the end of the process. Whether a tray exists
// is decided once there: a desktop without the indicator library or without a status-notifier
// host gets no icon, one line on standard error, and then closing window "main" quits.
// Do-not-disturb and keep-running are kept in "shell.json" (settings.h); every change is saved
// before the flag changes, so the file and the flags agree after every successful change.
//
// Threads: set-up, the menu and icon handlers, the close rule and the page's synchronous
// commands run on the interface thread, so saves never overlap. `unread_command` runs on any
// thread; a change of the icon's menu waits for the interface thread, so the lock it holds
// meanwhile (`unread_mutex`, which keeps two counts from landing out of order) is one the
// interface thread never takes. The icon is set once, before the state is shared, and read
// without a lock; the flags are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/core.h"
#include "shell/lib/host.h"
#include "shell/tray/settings.h"

namespace corvane::shell::tray {

struct TrayState {
  std::filesystem::path settings_path;
  std::mutex unread_mutex;              // `unread_command` only
  std::unique_ptr<lib::TrayIcon> icon;  // present = a tray exists; set before sharing
  std::atomic<bool> keep_running{true}, do_not_disturb{false};
};

// Reads "shell.json" in `base`, decides whether a tray can be shown and builds it through the
// host. Never fails: a tray that can't be shown is one standard-error line and a state without
// an icon.
std::unique_ptr<TrayState> setup(lib::Host& host, const std::filesystem::path& base);

bool has_tray(TrayState& state);

// {"on": keep-running flag, "tray": whether a tray exists}.
app::Json keep_running_state(TrayState& state);

// Saves `dnd`, then sets the flag and the menu's check mark and emits "corvane://dnd" to every
// window. No state: "no tray state"; a failed save: "couldn't save the setting: {}", and
// nothing changes.
std::optional<std::string> set_dnd(lib::Host& host, TrayState* state, bool on);

// Saves `keep_running`, then sets the flag; a failed save leaves the flag alone.
std::optional<std::string> set_keep_running(TrayState& state, bool on);

// Sets the "unread" item's text; without a tray, nothing. Answers null.
app::CommandResult unread_command(TrayState& state, std::uint64_t count);

// A click on a menu entry: "open", "dnd" or "quit"; other ids do nothing.
void on_menu_event(lib::Host& host, TrayState* state, std::string_view id);

// The close-to-tray rule: true = prevent the close of "main" and hide it. Only "main" is ever
// kept; it is kept when keep-running is on, a tray exists to bring it back, and the
// application isn't quitting.
bool on_close_requested(TrayState* state, std::string_view label);

// "No unread messages", "1 unread message", "{} unread messages".
std::string unread_label(std::uint64_t n);

// The tray icon's image, an SVG document (the same as shell/tray/corvane-chat.svg).
std::string_view icon_svg();

}  // namespace corvane::shell::tray
