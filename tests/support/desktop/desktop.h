// A private desktop for one test: an X server (Xvfb), a session bus, and on request a Secret
// Service with an unlocked "login" collection (gnome-keyring-daemon) and a notification daemon
// (dunst), each on free resources, so a test never reaches the machine's own desktop.
//
//   root/            a fresh folder under /tmp, removed with the session
//     home/          HOME
//     data/ config/ cache/ runtime/   XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME,
//                    XDG_RUNTIME_DIR (the bus socket and the keyring's control socket)
//     logs/          one file per started process: its standard output and error
//
// Every process the session starts runs in a process group of its own and carries the
// session's mark in its environment. Teardown stops the groups (newest first), then looks for
// any process that still carries the mark: a test that left one behind fails, and the process
// is killed anyway.
//
// Waiting is on real signals (a line from the server, a bus name owned), polled with generous
// overall limits; nothing here depends on how fast the machine is.
//
// Used from the test's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

using Environment = std::map<std::string, std::string>;

// How long the harness waits for anything that should happen: far more than any of it needs,
// so a loaded machine is slow but never fails.
inline constexpr std::chrono::seconds patience{90};

// Calls `ready` until it answers true or `limit` passed; answers the last answer. Between
// calls it sleeps a little: a poll, not a synchronisation.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = patience);

// The environment of a running process, one "KEY=value" each; empty once it is gone.
std::vector<std::string> process_environment(pid_t pid);
// The name the kernel gives a process (its first 15 characters); empty once it is gone.
std::string process_name(pid_t pid);

// One started process, the leader of its own process group.
class Child {
 public:
  struct Options {
    Environment environment;           // the whole environment, nothing inherited
    std::filesystem::path log;         // standard output and error go here
    std::optional<std::string> input;  // written to its standard input, then closed
    bool report_pipe = false;          // fd 3 is a pipe whose lines `read_report` reads
    std::optional<std::filesystem::path> working_folder;
  };
  // Throws std::runtime_error when the process can't be started.
  Child(std::vector<std::string> argv, Options options);
  ~Child();  // `stop`
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const noexcept { return pid_; }
  const std::string& name() const noexcept { return name_; }
  // Whether it has not ended yet. An ended child is reaped only by `stop`, so its process
  // number stays its own until then.
  bool running();
  // Its exit status (128 + the signal when a signal ended it) once it ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = patience);
  // SIGTERM to the group, a generous wait, then SIGKILL to whatever of the group is left.
  // Answers the exit status. Safe to call again.
  int stop();
  // One line the process wrote to fd 3 (without its line feed), or nullopt when none came
  // within `limit` or the pipe closed.
  std::optional<std::string> read_report(std::chrono::milliseconds limit = patience);
  // What it wrote to standard output and error so far.
  std::string log_text() const;
  const std::filesystem::path& log_path() const noexcept { return log_; }

 private:
  std::string name_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool stopped_ = false;
  bool reaped_ = false;
  int report_fd_ = -1;
  std::string report_buffer_;
};

// What a short tool run gave.
struct ToolResult {
  int status = -1;
  std::string output;  // standard output and error together
};

struct DesktopOptions {
  bool keyring = false;        // a Secret Service with an unlocked default "login" collection
  bool notifications = false;  // dunst owns org.freedesktop.Notifications
  bool x_server = true;        // false: a bus only, for tests that show nothing
  int screen_width = 1280, screen_height = 1024;
};

// One X window as the X server lists it.
struct XWindow {
  std::string id;    // "0x…", for xprop -id
  std::string name;  // WM_NAME
  int width = 0, height = 0;
};

class DesktopSession {
 public:
  // Starts everything asked for and waits until it answers. Throws std::runtime_error naming
  // what didn't start (a machine without Xvfb, dbus-daemon, the keyring or dunst fails).
  explicit DesktopSession(DesktopOptions options = {});
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  const std::string& display() const noexcept { return display_; }  // ":N"
  const std::string& bus_address() const noexcept { return bus_address_; }
  // DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME, the XDG folders, the mark, and of the test's own
  // environment only PATH, the locale, the time zone and the sanitizers' options.
  const Environment& environment() const noexcept { return environment_; }
  // The session's environment with `extra` laid over it; an empty value removes the variable
  // only when `remove` names it.
  Environment environment_with(const Environment& extra,
                               const std::vector<std::string>& remove = {}) const;

  // Starts a process of the session (stopped at teardown, before the session's own servers).
  // Its log is logs/{name}.log with a counter when the name repeats.
  // With `report_pipe`, its fd 3 is a pipe that `Child::read_report` reads.
  Child& start(const std::string& name, std::vector<std::string> argv,
               const Environment& extra = {}, const std::vector<std::string>& remove = {},
               bool report_pipe = false);
  // Runs a short tool under the session's environment to its end (killed past `patience`).
  ToolResult run(std::vector<std::string> argv, const Environment& extra = {});

  // Points this test process at the session's display and bus (DISPLAY and
  // DBUS_SESSION_BUS_ADDRESS), for code under test that runs in the test's own process.
  void make_current() const;
  // Ends the session bus now, as a desktop session that goes away would.
  void stop_bus();

  // Whether a client of the session bus owns `name` right now.
  bool bus_name_owned(const std::string& name);
  // The X server's top-level and child windows (xwininfo -root -tree).
  std::vector<XWindow> windows();
  // The first window named `name`, waiting for it.
  std::optional<XWindow> wait_for_window(const std::string& name,
                                         std::chrono::milliseconds limit = patience);
  // Asks the window to close as a window manager does when its close button is pressed
  // (WM_DELETE_WINDOW). False when the display or the window isn't there.
  bool close_window(const std::string& id);
  // What the screen shows in the rectangle, as PNG bytes, read from the X server: the pixels a
  // person would see there, whoever drew them. Throws std::runtime_error when the display
  // can't give them.
  std::vector<std::uint8_t> screen_png(int x, int y, int width, int height);
  // Whether the window is mapped and viewable, or nullopt when it no longer exists.
  std::optional<bool> window_shown(const std::string& id);
  // One property of a window as xprop prints its value (the text after " = "), or nullopt.
  std::optional<std::string> window_property(const std::string& id, const std::string& property);

  // Stops everything now (what the destructor does) and answers the processes that still
  // carried the mark after the orderly stop; those are killed. Safe to call again.
  std::vector<pid_t> finish();
  // Processes that carry this session's mark right now (zombies excluded).
  std::vector<pid_t> marked_processes() const;

  // The session's own servers, for tests of the harness.
  pid_t x_server_pid() const noexcept;
  pid_t bus_pid() const noexcept;
  pid_t keyring_pid() const noexcept;

 private:
  std::string next_log_name(const std::string& name);

  std::filesystem::path root_;
  std::string mark_;
  std::string display_;
  std::string bus_address_;
  Environment environment_;
  std::unique_ptr<Child> x_server_, bus_, keyring_, notifier_;
  std::vector<std::unique_ptr<Child>> started_;
  std::map<std::string, int> log_names_;
  bool finished_ = false;
};

// The value of a log or tool output's lines that begin with `prefix`, first one.
std::optional<std::string> line_starting(const std::string& text, const std::string& prefix);

}  // namespace corvane::test
