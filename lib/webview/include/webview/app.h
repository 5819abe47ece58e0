// A thin desktop application layer over GTK 3 and WebKitGTK: one process-wide application,
// windows addressed by label, each showing a page served from the compiled-in asset table,
// a command bridge from the page to native code and events from native code to the page,
// a tray icon and a few desktop services.
//
// Threads: construct the App, install the handlers and call run() on the thread that is to
// be the interface thread (normally the main thread). Every handler runs on the interface
// thread. From the moment run() is called, the members below "Any thread" may be called
// from any thread; the ones that answer carry the work to the interface thread and wait for
// it there (directly when already on it). After run() has returned, calls that answer fail
// (error text or false) and the others do nothing.
//
// The page side, injected at document start into every window:
//   window.__corvane.invoke(name, args) -> Promise   resolves with the command's JSON result;
//                                                    rejects with an Error whose message is
//                                                    the command's error text
//   window.__corvane.listen(event, callback) -> unlisten function; callback gets
//                                                    {event, payload}
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webview {

// One page file: its mime type and its content as one brotli stream.
struct Asset {
  std::string_view mime;
  std::string_view brotli;
};
// Absolute path within the page ("/index.html") -> asset.
using AssetTable = std::map<std::string, Asset, std::less<>>;

// The pages are served from this origin; "'self'" in a content-security policy is this origin.
inline constexpr std::string_view asset_origin = "app://local";

struct AppConfig {
  std::string app_id;           // reverse-DNS application identifier
  bool single_instance = true;  // false: every start is its own instance
  const AssetTable* assets = nullptr;
  std::string csp;  // Content-Security-Policy header of every asset response
  // Lets a WebDriver session drive the program when it was also started with the argument
  // "--automation" (WebKitWebDriver passes only the arguments its capabilities list, so
  // "webkitgtk:browserOptions" must carry "args": ["--automation"]). The session's browsing
  // context is window "main".
  bool automation_allowed = false;
};

// A window shows asset_origin + "/" + page; it never navigates anywhere else.
struct WindowOptions {
  std::string label, title, page = "index.html";
  int width = 800, height = 600, min_width = 0, min_height = 0;
};

// The answer to one command. Copies share one answer: the first resolve/reject wins and the
// rest are ignored. Any thread. When the last copy goes away unanswered, the page's promise
// rejects with "the command was dropped".
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state);
  // json_text must be one JSON value; the promise resolves with it parsed.
  void resolve(std::string json_text) const;
  void reject(std::string text) const;

 private:
  std::shared_ptr<State> state_;
};

using CommandHandler = std::function<void(const std::string& window_label, std::string name,
                                          std::string args_json, Reply reply)>;

struct TrayEntry {  // one tray menu entry; kind Separator ignores the rest
  enum class Kind { Item, Check, Separator } kind = Kind::Item;
  std::string id, text;
  bool enabled = true, checked = false;
};

struct TrayOptions {
  std::string id, tooltip;
  std::string icon_path;  // an image file
  std::vector<TrayEntry> menu;
  std::function<void(const std::string& id)> on_menu;  // interface thread
  // A primary click on the icon. Indicator hosts that only know menus never send it (the
  // status-notifier protocol carries it as a secondary activation, where the host supports
  // one, e.g. a middle click).
  std::function<void()> on_activate;
};

// A built tray icon. Any thread; destroying it removes the icon.
class Tray {
 public:
  virtual ~Tray() = default;
  // Both throw std::runtime_error for an id that names no such entry. set_checked never
  // calls on_menu.
  virtual void set_text(const std::string& id, const std::string& text) = 0;
  virtual void set_checked(const std::string& id, bool on) = 0;
};

class App {
 public:
  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Before run().
  void on_command(CommandHandler handler);
  void on_ready(std::function<void()> f);  // once, when the event loop runs
  // The primary instance learns of a later start: its arguments (program name first) and
  // working folder. The later start then exits with 0.
  void on_second_start(std::function<void(std::vector<std::string> args, std::string cwd)> f);
  // Asked when the user closes a window; true keeps the window as it is (the handler may
  // hide it), false lets it close.
  void on_close_request(std::function<bool(const std::string& label)> prevent);

  // Returns the exit code when the event loop ends (the last window destroyed, or quit()).
  // A later start of a single-instance program hands its arguments to the running one and
  // returns 0 here without showing anything.
  int run(int argc, char** argv);

  // Any thread.
  void post(std::function<void()> f);
  std::optional<std::string> create_window(const WindowOptions& options);  // error text
  bool has_window(std::string_view label);
  std::optional<std::string> focus_window(std::string_view label);  // error text
  void show_window(std::string_view label);  // unminimise, show, present; none: nothing
  void hide_window(std::string_view label);
  void set_title(std::string_view label, const std::string& title);  // none: nothing
  void emit(std::string_view event, std::string payload_json);       // every window
  void emit_to(std::string_view label, std::string_view event, std::string payload_json);
  // A native save dialog; blocks until the user chooses (the local path) or cancels
  // (nullopt). Never call it on the interface thread: it waits for that thread.
  std::optional<std::string> save_dialog(const std::string& suggested_name,
                                         const std::optional<std::string>& folder);
  // Throws std::runtime_error with the reason when no indicator library can be used.
  std::unique_ptr<Tray> create_tray(const TrayOptions& wanted);
  void open_uri(const std::string& uri);
  [[noreturn]] void relaunch();  // replaces the process with a fresh start, same arguments
  void quit(int code);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The policy for the page: nothing by default; scripts from the page's own origin and those
// whose SHA-256 digest (base64, as embed_assets lists them) is given; the page's own styles,
// pictures, fonts and media; connections to https/wss anywhere, and with `loopback` also plain
// http/ws to 127.0.0.1 and localhost on any port (servers a test starts on this machine).
std::string content_security_policy(const std::vector<std::string>& script_hashes, bool loopback);

}  // namespace webview
