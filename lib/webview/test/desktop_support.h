// A private desktop for the tests of this folder: an Xvfb display, a session bus and a
// WebKitWebDriver, all started here and ended with the test program; nothing of the
// machine's own desktop is used. Waits poll for a real answer with a generous overall limit.
#pragma once

#include <fcntl.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace desktop {

using nlohmann::json;
constexpr auto patience = std::chrono::seconds(90);

// Starts argv with stdout/stderr to /dev/null; fd3, when given, becomes the child's fd 3.
inline pid_t spawn(const std::vector<std::string>& argv, int fd3 = -1,
                   const std::string& cwd = {}) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (fd3 >= 0 && fd3 != 3) {
      dup2(fd3, 3);
      close(fd3);
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    if (!std::getenv("WEBVIEW_TEST_VERBOSE")) {
      dup2(null, 1);
      dup2(null, 2);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Reads one line the child writes to the pipe; throws when the child closes it first.
inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (true) {
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      throw std::runtime_error("the child closed its pipe before a line: " + line);
    }
  }
}

inline void end(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// The exit status, polled until the child ends or the patience runs out (then killed).
inline std::optional<int> wait_exit(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    throw std::runtime_error("no free port");
  int port = ntohs(addr.sin_port);
  close(s);
  return port;
}

// One HTTP exchange with the driver; nullopt when nothing answered.
inline std::optional<json> http(const std::string& method, const std::string& url,
                                const std::optional<json>& body = std::nullopt) {
  // No proxy look-up: the default resolver would tie this process to the session bus,
  // whose end at tear-down would then end the process too.
  SoupSession* session = SOUP_SESSION(
      g_object_new(SOUP_TYPE_SESSION, "proxy-resolver", nullptr, "timeout", 180u, nullptr));
  SoupMessage* message = soup_message_new(method.c_str(), url.c_str());
  if (!message) {
    g_object_unref(session);
    return std::nullopt;
  }
  if (body) {
    std::string sent = body->dump();
    GBytes* bytes = g_bytes_new(sent.data(), sent.size());
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
    g_bytes_unref(bytes);
  }
  GError* error = nullptr;
  GBytes* answer = soup_session_send_and_read(session, message, nullptr, &error);
  std::optional<json> result;
  if (answer) {
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
    std::string text(data ? data : "", size);
    auto parsed = json::parse(text, nullptr, false);
    result = parsed.is_discarded() ? json{{"unparsed", text}} : parsed;
    g_bytes_unref(answer);
  }
  g_clear_error(&error);
  g_object_unref(message);
  g_object_unref(session);
  return result;
}

class Desktop {
 public:
  // Starts the display, the bus and the driver, and a session against `program`.
  explicit Desktop(const std::string& program) {
    try {
      start(program);
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Desktop() { stop(); }

  const std::filesystem::path& root() const { return root_; }

 private:
  void start(const std::string& program) {
    char tmpl[] = "/tmp/webview-desktop-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    root_ = tmpl;
    for (const char* sub : {"data", "cache", "config", "runtime"})
      std::filesystem::create_directories(root_ / sub);
    chmod((root_ / "runtime").c_str(), 0700);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);    // no accessibility bus of the machine's
    setenv("GTK_USE_PORTAL", "1", 1);  // file dialogs go through the (fake) portal
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    // -noreset: a reset when the last client leaves drops a client connecting in that moment.
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
                   "1024x768x24"},
                  pipe_fds[1]);
    close(pipe_fds[1]);
    std::string display = read_line(pipe_fds[0]);
    close(pipe_fds[0]);
    setenv("DISPLAY", (":" + display).c_str(), 1);

    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, pipe_fds[1]);
    close(pipe_fds[1]);
    std::string address = read_line(pipe_fds[0]);
    close(pipe_fds[0]);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    int port = free_port();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    driver_ = spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)});
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
      auto status = http("GET", base_ + "/status");
      if (status && status->contains("value") && (*status)["value"].value("ready", false)) break;
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("WebKitWebDriver never answered");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
    auto session = http("POST", base_ + "/session", capabilities);
    if (!session || !(*session)["value"].contains("sessionId"))
      throw std::runtime_error("no WebDriver session: " +
                               (session ? session->dump() : "no answer"));
    session_ = base_ + "/session/" + (*session)["value"]["sessionId"].get<std::string>();
    http("POST", session_ + "/timeouts", json{{"script", 120000}});
  }

  void stop() {
    if (!session_.empty()) http("DELETE", session_);
    session_.clear();
    end(driver_);
    end(bus_);
    end(xvfb_);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

 public:
  // Runs a script body in the page; it answers by calling done(value).
  json run_async(const std::string& body, const json& args = json::array()) {
    auto answer = http(
        "POST", session_ + "/execute/async",
        json{{"script", "const done = arguments[arguments.length - 1];\n" + body}, {"args", args}});
    if (!answer) throw std::runtime_error("the driver didn't answer");
    return (*answer)["value"];
  }

  // invoke(name, args) in the page: {"ok": value} or {"error": message}.
  json invoke(const std::string& name, const std::optional<json>& args) {
    return run_async(
        "const [name, args, given] = arguments;\n"
        "window.__corvane.invoke(name, given ? args : undefined).then(\n"
        "  (v) => done({ ok: v }),\n"
        "  (e) => done({ error: e instanceof Error ? e.message : 'not an Error: ' + e }));",
        json::array({name, args.value_or(json()), args.has_value()}));
  }

 private:
  std::filesystem::path root_;
  pid_t xvfb_ = -1, bus_ = -1, driver_ = -1;
  std::string base_, session_;
};

}  // namespace desktop
