/*
 * Puts up the tray icon where the desktop can show one and answers menu clicks, page commands and
 * the close of the main window. `setup` reads the saved flags, probes the indicator library and
 * the session bus, then builds the icon with callbacks that hold a raw pointer to the state. From
 * then on an empty `icon` is the one sign of "no tray", and the close rule and the menu updates
 * both test it. Menu ids are plain strings that tie the entries, the click handler and the later
 * updates together.
 */
#include "shell/tray/tray.h"

#include <dbus/dbus.h>
#include <dlfcn.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "shell/tray/session_bus.h"

namespace corvane::shell::tray {
namespace {

// The reason no tray can be shown, or none when a status-notifier host is there to show one.
// Only the loader test touches the indicator library; the toolkit uses it later on its own.
std::optional<std::string> tray_unavailable() {
  // Either library is enough. The handle is only a probe and is closed again at once.
  void* lib = ::dlopen("libayatana-appindicator3.so.1", RTLD_LAZY);
  if (lib == nullptr) lib = ::dlopen("libappindicator3.so.1", RTLD_LAZY);
  if (lib == nullptr) return "libayatana-appindicator3 isn't installed";
  ::dlclose(lib);

  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = detail::open_session_bus(&err);
  if (conn == nullptr) {
    // An empty text still counts as a reason: the optional holds a value, so `setup` builds no
    // icon even when the bus gave no message.
    std::string reason = dbus_error_is_set(&err) && err.message ? err.message : "";
    dbus_error_free(&err);
    return reason;
  }

  std::optional<std::string> reason;
  // NameHasOwner is answered by the bus itself and doesn't start the watcher, so asking has no
  // side effect on the desktop.
  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner");
  const char* name = "org.kde.StatusNotifierWatcher";
  if (call == nullptr ||
      !dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    reason = "out of memory";
  } else {
    // The wait is capped at 1000 ms, because `setup` runs on the interface thread and a silent bus
    // would hold up the start.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, 1000, &err);
    // libdbus writes a boolean as a full `dbus_bool_t`; a C++ `bool` here would be overrun.
    dbus_bool_t owned = false;
    if (reply == nullptr ||
        !dbus_message_get_args(reply, &err, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID)) {
      reason = dbus_error_is_set(&err) && err.message ? err.message : "";
    } else if (!owned) {
      reason = "this desktop has no tray";
    }
    if (reply != nullptr) dbus_message_unref(reply);
  }
  if (call != nullptr) dbus_message_unref(call);
  dbus_error_free(&err);
  // libdbus allows closing only a private connection, and wants it closed before the last
  // reference goes, so `open_session_bus` mustn't hand out a shared one.
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
  return reason;
}

// The ids must match those used by `on_menu_event`, `set_checked` and `set_text`. "unread" has no
// branch in `on_menu_event`: it is a label that `unread_command` rewrites.
std::vector<lib::MenuEntry> tray_menu(bool dnd) {
  using Kind = lib::MenuEntry::Kind;
  return {
      {Kind::Item, "open", "Open Corvane", true, false},
      {Kind::Item, "unread", unread_label(0), false, false},
      {Kind::Separator, "", "", true, false},
      {Kind::Check, "dnd", "Do not disturb", true, dnd},
      {Kind::Separator, "", "", true, false},
      {Kind::Item, "quit", "Quit Corvane", true, false},
  };
}

}  // namespace

std::unique_ptr<TrayState> setup(lib::Host& host, const std::filesystem::path& base) {
  auto state = std::make_unique<TrayState>();
  state->settings_path = base / "shell.json";
  app::Json settings = load_settings(state->settings_path);
  // A member of the wrong type counts as missing: {"dnd": 1} gives the fallback, false.
  auto flag = [&](const char* key, bool fallback) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  state->keep_running = flag("keep_running", true);
  state->do_not_disturb = flag("dnd", false);

  std::optional<std::string> reason = tray_unavailable();
  if (!reason) {
    // The callbacks outlive this function, so they take the object's address, which stays the same
    // when the `unique_ptr` is returned. Capturing `state` by reference would leave them dangling.
    TrayState* raw = state.get();
    try {
      auto icon = host.create_tray(
          "main", "Corvane", tray_menu(raw->do_not_disturb),
          [&host, raw](const std::string& id) { on_menu_event(host, raw, id); },
          [&host] { host.show_main_window(); });
      if (icon == nullptr) {
        reason = "the tray icon couldn't be built";
      } else {
        raw->icon = std::move(icon);
      }
    } catch (const std::exception& e) {
      // A throw from the host becomes one more reason, so the state with its flags is returned
      // either way.
      reason = e.what();
    }
  }
  if (reason) {
    std::fprintf(stderr, "no tray icon (%s): closing the window quits Corvane\n", reason->c_str());
  }
  return state;
}

bool has_tray(TrayState& state) { return state.icon != nullptr; }

app::Json keep_running_state(TrayState& state) {
  // "on" alone doesn't mean a close hides the window; `on_close_requested` needs both values true.
  return app::Json{{"on", state.keep_running.load()}, {"tray", has_tray(state)}};
}

std::optional<std::string> set_dnd(lib::Host& host, TrayState* state, bool on) {
  if (state == nullptr) return "no tray state";
  if (auto err = save_setting(state->settings_path, "dnd", on)) {
    return "couldn't save the setting: " + *err;
  }
  state->do_not_disturb = on;
  if (state->icon) {
    try {
      state->icon->set_checked("dnd", on);
    } catch (const std::exception&) {
      // The flag and the file already hold the new value; a stale check mark is put right
      // by the next change.
    }
  }
  // Sent after the flag is set, so whoever reads the flag on this event sees the new value.
  host.emit("corvane://dnd", on);
  return std::nullopt;
}

std::optional<std::string> set_keep_running(TrayState& state, bool on) {
  if (auto err = save_setting(state.settings_path, "keep_running", on)) {
    return "couldn't save the setting: " + *err;
  }
  state.keep_running = on;
  return std::nullopt;
}

app::CommandResult unread_command(TrayState& state, std::uint64_t count) {
  std::lock_guard lock(state.unread_mutex);
  if (state.icon) {
    try {
      state.icon->set_text("unread", unread_label(count));
    } catch (const std::exception& e) {
      return app::CommandResult::error(e.what());
    }
  }
  return app::CommandResult::value(nullptr);
}

void on_menu_event(lib::Host& host, TrayState* state, std::string_view id) {
  if (id == "open") {
    host.show_main_window();
  } else if (id == "dnd") {
    // The new value comes from the flag, not from the menu's own mark, so a stale mark can't turn
    // the toggle round. Without a state this asks for true, and `set_dnd` answers with an error
    // that is dropped.
    bool current = state != nullptr && state->do_not_disturb.load();
    // A failure from the menu is silent: there is nobody to tell, and the check mark is put
    // right by the next successful change.
    (void)set_dnd(host, state, !current);
  } else if (id == "quit") {
    // Set before the exit, so that a close of "main" brought on by it isn't turned into a hide by
    // `on_close_requested`.
    lib::quitting() = true;
    host.exit(0);
  }
}

bool on_close_requested(TrayState* state, std::string_view label) {
  if (label != "main" || state == nullptr) return false;
  return state->keep_running.load() && has_tray(*state) && !lib::quitting().load();
}

std::string unread_label(std::uint64_t n) {
  if (n == 0) return "No unread messages";
  if (n == 1) return "1 unread message";
  return std::to_string(n) + " unread messages";
}

}  // namespace corvane::shell::tray
