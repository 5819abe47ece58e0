#include "tests/support/desktop/desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/desktop/session_bus.h"

extern char** environ;

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The variable that marks every process of one session, so teardown can find stragglers
// whatever process group they ended up in.
constexpr const char* mark_variable = "CORVANE_DESKTOP_SESSION";

// The password of the test keyring: gnome-keyring makes the login collection only for a
// non-empty one.
constexpr const char* keyring_password = "corvane-test";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int status_of(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// Whether /proc/{pid} is a live process (a zombie counts as gone).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

std::vector<std::string> process_environment(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> vars;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    vars.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return vars;
}

std::string process_name(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

namespace {

// A connection to the session's X server whose errors are ignored while it is open: a window
// that is gone makes the server answer with an error, which Xlib's default handler would end
// the test process for.
class QuietDisplay {
 public:
  explicit QuietDisplay(const std::string& name)
      : display_(XOpenDisplay(name.c_str())),
        previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~QuietDisplay() {
    if (display_ != nullptr) {
      XSync(display_, False);
      XCloseDisplay(display_);
    }
    XSetErrorHandler(previous_);
  }
  QuietDisplay(const QuietDisplay&) = delete;
  QuietDisplay& operator=(const QuietDisplay&) = delete;
  Display* get() const noexcept { return display_; }

 private:
  Display* display_;
  XErrorHandler previous_;
};

}  // namespace

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (Clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Child::Child(std::vector<std::string> argv, Options options) : log_(options.log) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  name_ = fs::path(argv[0]).filename().string();

  // Everything the child needs is made before fork: after it only system calls run.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [key, value] : options.environment) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string folder = options.working_folder ? options.working_folder->string() : "";

  const int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("can't open the log " + log_.string());
  int input[2] = {-1, -1};
  int report[2] = {-1, -1};
  if ((options.input && ::pipe2(input, O_CLOEXEC) != 0) ||
      (options.report_pipe && ::pipe2(report, O_CLOEXEC) != 0)) {
    ::close(log_fd);
    throw std::runtime_error("pipe failed");
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A test that dies must not leave its desktop behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(options.input ? input[0] : null_fd, STDIN_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    if (options.report_pipe) ::dup2(report[1], 3);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The parent sets the group too, so a signal sent right after the fork reaches it.
  ::setpgid(pid_, pid_);
  ::close(log_fd);
  ::close(null_fd);
  if (options.input) {
    ::close(input[0]);
    const std::string& text = *options.input;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(input[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(input[1]);
  }
  if (options.report_pipe) {
    ::close(report[1]);
    report_fd_ = report[0];
  }
}

Child::~Child() {
  stop();
  if (report_fd_ >= 0) ::close(report_fd_);
}

// An ended leader is left a zombie until `stop`: while it is one, neither its process number
// nor its group's can go to another process, so the group signals in `stop` reach only this
// child's own. Reaped at once, the number could be handed to another test's process (a busy
// machine goes through the numbers in minutes) and a late group signal would kill it.
bool Child::running() {
  if (status_) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    status_ = -1;  // not ours to wait for any more
    reaped_ = true;
    return false;
  }
  if (info.si_pid != pid_) return true;
  status_ = status_of(info);
  return false;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  wait_until([&] { return !running(); }, limit);
  return status_;
}

int Child::stop() {
  if (stopped_) return status_.value_or(-1);
  stopped_ = true;
  if (running()) {
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(20))) {
      ::kill(-pid_, SIGKILL);
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
      status_ = status_of(info);
    }
  }
  if (!reaped_) {
    // Whatever the leader left in its group goes too, while the zombie still holds the
    // group's number; then the leader is reaped.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }
  return status_.value_or(-1);
}

std::optional<std::string> Child::read_report(std::chrono::milliseconds limit) {
  if (report_fd_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::size_t end = report_buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = report_buffer_.substr(0, end);
      report_buffer_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{report_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(report_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      // Closed: a last line without its line feed still counts.
      if (report_buffer_.empty()) return std::nullopt;
      std::string line;
      line.swap(report_buffer_);
      return line;
    }
    report_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string Child::log_text() const { return read_file(log_); }

DesktopSession::DesktopSession(DesktopOptions options) {
  std::string templ = "/tmp/cvdesk-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  mark_ = root_.string();
  for (const char* sub : {"home", "data", "config", "cache", "runtime", "logs"}) {
    fs::create_directory(root_ / sub);
  }
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  // Only what a desktop program needs of the test's own environment; nothing that points
  // at the machine's desktop, bus, keyring or Corvane settings.
  for (const char* keep :
       {"PATH", "LANG", "LC_ALL", "TZ", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = ::getenv(keep)) environment_[keep] = value;
  }
  if (!environment_.count("PATH")) environment_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  environment_["HOME"] = (root_ / "home").string();
  environment_["XDG_DATA_HOME"] = (root_ / "data").string();
  environment_["XDG_CONFIG_HOME"] = (root_ / "config").string();
  environment_["XDG_CACHE_HOME"] = (root_ / "cache").string();
  environment_["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
  // The accessibility bus would be one more daemon reached through the session bus.
  environment_["NO_AT_BRIDGE"] = "1";
  environment_[mark_variable] = mark_;

  try {
    if (options.x_server) {
      // The X server picks a free display itself and reports it on fd 3 once it accepts
      // connections. -noreset: by default the server resets whenever its last client leaves, and
      // a client that connects in that moment (a program starting while a window poll ends) has
      // its connection closed under it and reports "cannot open display".
      Child::Options x{environment_, root_ / "logs" / "xvfb.log", std::nullopt, true, {}};
      x_server_ = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-noreset", "-nolisten",
                                   "tcp", "-screen", "0",
                                   std::to_string(options.screen_width) + "x" +
                                       std::to_string(options.screen_height) + "x24"},
          x);
      const std::optional<std::string> number = x_server_->read_report();
      if (!number || number->empty()) {
        throw std::runtime_error("Xvfb didn't start: " + x_server_->log_text());
      }
      display_ = ":" + *number;
      environment_["DISPLAY"] = display_;
    }

    // The bus has no service folders: nothing is started on demand, so a name is owned only
    // by what this session started (no keyring unless asked for).
    const fs::path config = root_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << (root_ / "runtime").string()
                          << "</listen>\n  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                             "  </policy>\n</busconfig>\n";
    Child::Options b{environment_, root_ / "logs" / "dbus.log", std::nullopt, true, {}};
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(),
                                 "--nofork", "--nopidfile", "--print-address=3"},
        b);
    const std::optional<std::string> address = bus_->read_report();
    if (!address || address->empty()) {
      throw std::runtime_error("dbus-daemon didn't start: " + bus_->log_text());
    }
    bus_address_ = *address;
    environment_["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;

    if (options.keyring) {
      Child::Options k{
          environment_, root_ / "logs" / "keyring.log", std::string(keyring_password), false, {}};
      keyring_ = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock",
                                   "--components=secrets"},
          k);
      // Ready once the service answers with an unlocked default collection.
      SessionBus bus(bus_address_);
      const bool ready = wait_until([&] {
        if (!keyring_->running()) return true;
        try {
          if (!bus.name_has_owner("org.freedesktop.secrets")) return false;
          SecretService secrets(bus);
          return secrets.default_collection() != "/";
        } catch (const std::exception&) {
          return false;
        }
      });
      if (!ready || !keyring_->running()) {
        throw std::runtime_error("gnome-keyring-daemon didn't start: " + keyring_->log_text());
      }
    }

    if (options.notifications) {
      // dunst's defaults, except that nothing expires by itself: on a loaded machine a
      // notification must still be there when the test clicks it.
      fs::create_directories(root_ / "config" / "dunst");
      std::ofstream(root_ / "config" / "dunst" / "dunstrc")
          << "[urgency_low]\n    timeout = 0\n[urgency_normal]\n    timeout = 0\n"
             "[urgency_critical]\n    timeout = 0\n";
      Child::Options n{environment_, root_ / "logs" / "dunst.log", std::nullopt, false, {}};
      notifier_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dunst"}, n);
      SessionBus bus(bus_address_);
      const bool ready = wait_until([&] {
        return !notifier_->running() || bus.name_has_owner("org.freedesktop.Notifications");
      });
      if (!ready || !notifier_->running()) {
        throw std::runtime_error("dunst didn't start: " + notifier_->log_text());
      }
    }
  } catch (...) {
    finish();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    throw;
  }
}

DesktopSession::~DesktopSession() {
  const std::vector<pid_t> left = finish();
  if (!left.empty()) {
    std::string pids;
    for (pid_t p : left) {
      pids += ' ';
      pids += std::to_string(p);
    }
    // Reported on standard error: a destructor can't fail the test, the harness test checks
    // `finish` itself.
    std::fprintf(stderr, "desktop session: processes outlived their session:%s\n", pids.c_str());
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

Environment DesktopSession::environment_with(const Environment& extra,
                                             const std::vector<std::string>& remove) const {
  Environment env = environment_;
  for (const std::string& name : remove) env.erase(name);
  for (const auto& [key, value] : extra) env[key] = value;
  return env;
}

std::string DesktopSession::next_log_name(const std::string& name) {
  const int n = log_names_[name]++;
  return n == 0 ? name : name + "-" + std::to_string(n);
}

Child& DesktopSession::start(const std::string& name, std::vector<std::string> argv,
                             const Environment& extra, const std::vector<std::string>& remove,
                             bool report_pipe) {
  Child::Options o{environment_with(extra, remove),
                   root_ / "logs" / (next_log_name(name) + ".log"),
                   std::nullopt,
                   report_pipe,
                   {}};
  started_.push_back(std::make_unique<Child>(std::move(argv), std::move(o)));
  return *started_.back();
}

ToolResult DesktopSession::run(std::vector<std::string> argv, const Environment& extra) {
  const std::string name = fs::path(argv.at(0)).filename().string();
  Child::Options o{environment_with(extra),
                   root_ / "logs" / (next_log_name(name) + ".log"),
                   std::nullopt,
                   false,
                   {}};
  Child tool(std::move(argv), std::move(o));
  ToolResult result;
  const std::optional<int> status = tool.wait_exit();
  result.status = status ? *status : tool.stop();
  result.output = tool.log_text();
  return result;
}

void DesktopSession::make_current() const {
  if (!display_.empty()) ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

void DesktopSession::stop_bus() {
  if (bus_) bus_->stop();
}

bool DesktopSession::bus_name_owned(const std::string& name) {
  SessionBus bus(bus_address_);
  return bus.name_has_owner(name);
}

std::vector<XWindow> DesktopSession::windows() {
  const ToolResult listed = run({"/usr/bin/xwininfo", "-root", "-tree"});
  std::vector<XWindow> found;
  std::istringstream lines(listed.output);
  std::string line;
  // A line reads: `     0x400007 "Corvane": ("corvane" "Corvane")  1000x680+0+0  +0+0`.
  while (std::getline(lines, line)) {
    const std::size_t id_at = line.find("0x");
    const std::size_t open = line.find(" \"");
    if (id_at == std::string::npos || open == std::string::npos || open < id_at) continue;
    const std::size_t close = line.find("\": ", open + 2);
    if (close == std::string::npos) continue;
    XWindow w;
    w.id = line.substr(id_at, line.find(' ', id_at) - id_at);
    w.name = line.substr(open + 2, close - open - 2);
    // The geometry is the first "WxH+X+Y" after the class part.
    std::istringstream rest(line.substr(line.find(')', close) + 1));
    std::string geometry;
    rest >> geometry;
    if (std::sscanf(geometry.c_str(), "%dx%d", &w.width, &w.height) != 2) continue;
    found.push_back(w);
  }
  return found;
}

std::optional<XWindow> DesktopSession::wait_for_window(const std::string& name,
                                                       std::chrono::milliseconds limit) {
  std::optional<XWindow> hit;
  wait_until(
      [&] {
        for (const XWindow& w : windows()) {
          if (w.name == name) {
            hit = w;
            return true;
          }
        }
        return false;
      },
      limit);
  return hit;
}

bool DesktopSession::close_window(const std::string& id) {
  if (display_.empty()) return false;
  const QuietDisplay x(display_);
  if (x.get() == nullptr) return false;
  const ::Window window = std::stoul(id, nullptr, 16);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(x.get(), window, &attributes) == 0) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.get(), window, False, NoEventMask, &event);
  return true;
}

std::vector<std::uint8_t> DesktopSession::screen_png(int x, int y, int width, int height) {
  if (display_.empty()) throw std::runtime_error("the session has no X server");
  if (width <= 0 || height <= 0) throw std::runtime_error("an empty rectangle has no picture");
  std::vector<guchar> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  {
    const QuietDisplay server(display_);
    if (server.get() == nullptr) throw std::runtime_error("can't open the display " + display_);
    XImage* image =
        XGetImage(server.get(), DefaultRootWindow(server.get()), x, y, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) throw std::runtime_error("the X server gave no picture of the rectangle");
    // The session's screen is 24-bit TrueColor: each pixel's channels are under the visual's
    // masks.
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        const unsigned long pixel = XGetPixel(image, column, row);
        guchar* out = &rgb[(static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(column)) *
                           3];
        out[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
        out[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
        out[2] = static_cast<guchar>(pixel & image->blue_mask);
      }
    }
    XDestroyImage(image);
  }
  GdkPixbuf* picture = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                                height, width * 3, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", &error, nullptr);
  g_object_unref(picture);
  if (!saved) {
    const std::string why = error != nullptr ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("the picture couldn't be written as PNG: " + why);
  }
  std::vector<std::uint8_t> png(buffer, buffer + size);
  g_free(buffer);
  return png;
}

std::optional<bool> DesktopSession::window_shown(const std::string& id) {
  const ToolResult r = run({"/usr/bin/xwininfo", "-id", id});
  if (r.status != 0) return std::nullopt;
  const std::optional<std::string> state = line_starting(r.output, "  Map State: ");
  if (!state) return std::nullopt;
  return state->find("IsViewable") != std::string::npos;
}

std::optional<std::string> DesktopSession::window_property(const std::string& id,
                                                           const std::string& property) {
  const ToolResult r = run({"/usr/bin/xprop", "-id", id, property});
  if (r.status != 0) return std::nullopt;
  const std::size_t eq = r.output.find(" = ");
  if (eq == std::string::npos) return std::nullopt;
  std::string value = r.output.substr(eq + 3);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

std::vector<pid_t> DesktopSession::marked_processes() const {
  const std::string needle = std::string(mark_variable) + "=" + mark_;
  std::vector<pid_t> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    const std::vector<std::string> vars = process_environment(pid);
    if (std::find(vars.begin(), vars.end(), needle) != vars.end() && alive(pid))
      found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> DesktopSession::finish() {
  if (finished_) return {};
  finished_ = true;
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) (*it)->stop();
  started_.clear();
  for (std::unique_ptr<Child>* c : {&notifier_, &keyring_, &bus_, &x_server_}) {
    if (*c) (*c)->stop();
  }
  // What the orderly stop missed has left its group; it still carries the mark. A group killed
  // just now may still be dying on a busy machine, and a sanitizer build's big address space
  // takes long to tear down, so only what stays marked for a long minute has escaped.
  wait_until([&] { return marked_processes().empty(); }, std::chrono::seconds(60));
  const std::vector<pid_t> left = marked_processes();
  for (pid_t p : left) ::kill(p, SIGKILL);
  wait_until([&] {
    for (pid_t p : left) {
      if (alive(p)) return false;
    }
    return true;
  });
  notifier_.reset();
  keyring_.reset();
  bus_.reset();
  x_server_.reset();
  return left;
}

pid_t DesktopSession::x_server_pid() const noexcept { return x_server_ ? x_server_->pid() : -1; }
pid_t DesktopSession::bus_pid() const noexcept { return bus_ ? bus_->pid() : -1; }
pid_t DesktopSession::keyring_pid() const noexcept { return keyring_ ? keyring_->pid() : -1; }

std::optional<std::string> line_starting(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

}  // namespace corvane::test
