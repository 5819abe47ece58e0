// The real desktop behind `Host`: the web-view application's windows, events, save dialog
// and tray.
//
// Threads: as `Host` promises; the application carries each call to the interface thread.
#pragma once

#include <string>

#include "shell/lib/host.h"
#include "webview/app.h"

namespace corvane::shell::lib {

// Carries out the `Host` calls by forwarding them to one web-view application, which does the
// window, event and tray work. The object keeps no record of windows or trays: questions such as
// `has_window` go to the application each time, and a built tray belongs to the caller of
// `create_tray`.
class GtkHost final : public Host {
 public:
  GtkHost(webview::App& app, std::string icon_path) : app_(app), icon_path_(std::move(icon_path)) {}

  void emit(std::string_view event, const app::Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const app::Json& payload) override;
  void set_title(std::string_view label, const std::string& title) override;
  bool has_window(std::string_view label) override;
  std::optional<std::string> focus_window(std::string_view label) override;
  std::optional<std::string> create_window(const WindowSettings& wanted) override;
  void show_main_window() override;
  void hide_window(std::string_view label) override;
  std::optional<std::filesystem::path> save_dialog(const std::string& suggested_name) override;
  std::unique_ptr<TrayIcon> create_tray(const std::string& id, const std::string& tooltip,
                                        const std::vector<MenuEntry>& menu,
                                        std::function<void(const std::string&)> on_menu,
                                        std::function<void()> on_activate) override;
  void open_uri(const std::string& uri) override;
  void relaunch() override;
  void exit(int code) override;

 private:
  // Borrowed, not owned: the application must outlive this host, as nearly every call goes through
  // it.
  webview::App& app_;
  // Handed over with each tray that is built; nothing checks the path before then.
  std::string icon_path_;
};

}  // namespace corvane::shell::lib
