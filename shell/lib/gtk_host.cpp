/*
 * Passes the shell's requests on to the web-view application, converting types on the way: JSON
 * payloads to text, window settings and menu entries to the application's own structures, a chosen
 * file name to a path. Where the tray is concerned, the application's std::runtime_error is
 * rethrown as the shell's Error, so callers have one exception type to catch.
 */
#include "shell/lib/gtk_host.h"

#include <glib.h>

#include <stdexcept>

#include "core/error.h"

namespace corvane::shell::lib {

namespace {

std::string json_text(const app::Json& payload) {
  // Compact output with non-ASCII characters left as they are. With `replace`, invalid UTF-8 in a
  // string becomes U+FFFD; the default handler would throw and the event would be lost.
  return payload.dump(-1, ' ', false, app::Json::error_handler_t::replace);
}

// Owns the web-view tray and keeps the promise of `TrayIcon` that failures arrive as
// corvane::Error. Exceptions other than std::runtime_error pass through unchanged.
class GtkTray final : public TrayIcon {
 public:
  explicit GtkTray(std::unique_ptr<webview::Tray> tray) : tray_(std::move(tray)) {}
  void set_text(const std::string& id, const std::string& text) override {
    try {
      tray_->set_text(id, text);
    } catch (const std::runtime_error& e) {
      throw Error::composed(e.what());
    }
  }
  void set_checked(const std::string& id, bool on) override {
    try {
      tray_->set_checked(id, on);
    } catch (const std::runtime_error& e) {
      throw Error::composed(e.what());
    }
  }

 private:
  std::unique_ptr<webview::Tray> tray_;
};

}  // namespace

void GtkHost::emit(std::string_view event, const app::Json& payload) {
  app_.emit(event, json_text(payload));
}

void GtkHost::emit_to(std::string_view label, std::string_view event, const app::Json& payload) {
  app_.emit_to(label, event, json_text(payload));
}

void GtkHost::set_title(std::string_view label, const std::string& title) {
  app_.set_title(label, title);
}

bool GtkHost::has_window(std::string_view label) { return app_.has_window(label); }

std::optional<std::string> GtkHost::focus_window(std::string_view label) {
  return app_.focus_window(label);
}

std::optional<std::string> GtkHost::create_window(const WindowSettings& wanted) {
  webview::WindowOptions options;
  options.label = wanted.label;
  options.title = wanted.title;
  // Each window made here loads the same page; label, title and sizes are what the caller can
  // vary.
  options.page = "index.html";
  options.width = wanted.width;
  options.height = wanted.height;
  options.min_width = wanted.min_width;
  options.min_height = wanted.min_height;
  return app_.create_window(options);
}

void GtkHost::show_main_window() { app_.show_window("main"); }

void GtkHost::hide_window(std::string_view label) { app_.hide_window(label); }

std::optional<std::filesystem::path> GtkHost::save_dialog(const std::string& suggested_name) {
  // The XDG user folder "DOWNLOAD", when the desktop names one.
  const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::optional<std::string> folder;
  // GLib owns the returned string, so it is copied and not freed. Without such a folder the dialog
  // is given no starting place.
  if (downloads) folder = downloads;
  std::optional<std::string> chosen = app_.save_dialog(suggested_name, folder);
  if (!chosen) return std::nullopt;
  return std::filesystem::path(*chosen);
}

std::unique_ptr<TrayIcon> GtkHost::create_tray(const std::string& id, const std::string& tooltip,
                                               const std::vector<MenuEntry>& menu,
                                               std::function<void(const std::string&)> on_menu,
                                               std::function<void()> on_activate) {
  webview::TrayOptions wanted;
  wanted.id = id;
  wanted.tooltip = tooltip;
  wanted.icon_path = icon_path_;
  for (const MenuEntry& entry : menu) {
    webview::TrayEntry e;
    // The kinds are mapped by name, not by number, so the two enums may be ordered differently.
    // The last branch takes whatever is neither Item nor Check, so a new kind would turn into a
    // separator until it is given a case here.
    e.kind = entry.kind == MenuEntry::Kind::Item    ? webview::TrayEntry::Kind::Item
             : entry.kind == MenuEntry::Kind::Check ? webview::TrayEntry::Kind::Check
                                                    : webview::TrayEntry::Kind::Separator;
    e.id = entry.id;
    e.text = entry.text;
    e.enabled = entry.enabled;
    e.checked = entry.checked;
    wanted.menu.push_back(std::move(e));
  }
  // The callbacks are moved out of the parameters, which are empty shells from here on; the
  // application gets them through `wanted`.
  wanted.on_menu = std::move(on_menu);
  wanted.on_activate = std::move(on_activate);
  try {
    return std::make_unique<GtkTray>(app_.create_tray(wanted));
  } catch (const std::runtime_error& e) {
    throw Error::composed(e.what());
  }
}

void GtkHost::open_uri(const std::string& uri) { app_.open_uri(uri); }

void GtkHost::relaunch() { app_.relaunch(); }

void GtkHost::exit(int code) { app_.quit(code); }

}  // namespace corvane::shell::lib
