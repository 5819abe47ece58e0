// The desktop harness itself: each private desktop answers, is its own, and leaves nothing
// behind; the WebDriver client drives a real WebKit program and decodes its picture.
#include "tests/support/desktop/desktop.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/desktop/session_bus.h"
#include "tests/support/desktop/webdriver.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::string proc_text(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The test's own environment, changed for one test and put back after it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(DesktopSession, ItsDisplayBusAndFoldersAreItsOwn) {
  // What the machine's own desktop would offer must not leak into the session.
  ScopedVariable wayland("WAYLAND_DISPLAY", "wayland-of-the-machine");
  ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/machine-bus");
  ScopedVariable profile("CORVANE_PROFILE", "/nonexistent/machine-profile");
  DesktopSession desktop;

  const Environment& env = desktop.environment();
  EXPECT_EQ(env.at("DISPLAY"), desktop.display());
  EXPECT_EQ(env.at("DBUS_SESSION_BUS_ADDRESS"), desktop.bus_address());
  EXPECT_NE(desktop.bus_address(), "unix:path=/nonexistent/machine-bus");
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    ASSERT_TRUE(env.count(name)) << name;
    EXPECT_EQ(fs::path(env.at(name)).parent_path(), desktop.root()) << name;
    EXPECT_TRUE(fs::is_directory(env.at(name))) << name;
  }
  EXPECT_FALSE(env.count("WAYLAND_DISPLAY"));
  EXPECT_FALSE(env.count("CORVANE_PROFILE"));

  const ToolResult info = desktop.run({"/usr/bin/xdpyinfo"});
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("name of display:    " + desktop.display()), std::string::npos)
      << info.output;

  SessionBus session_bus(desktop.bus_address());
  EXPECT_TRUE(session_bus.name_has_owner("org.freedesktop.DBus"));
  // Nothing is started on demand: without a keyring or notification daemon asked for, their
  // names stay unowned even when called.
  EXPECT_FALSE(session_bus.name_has_owner("org.freedesktop.secrets"));
  EXPECT_FALSE(session_bus.name_has_owner("org.freedesktop.Notifications"));
  EXPECT_THROW(SecretService{session_bus}, std::runtime_error);
  EXPECT_FALSE(session_bus.name_has_owner("org.freedesktop.secrets"));
}

TEST(DesktopSession, TeardownStopsEverythingAndNamesWhatEscapedItsGroup) {
  DesktopSession desktop({.keyring = true, .notifications = true});
  const pid_t x = desktop.x_server_pid();
  const pid_t bus = desktop.bus_pid();
  const pid_t keyring = desktop.keyring_pid();
  ASSERT_TRUE(alive(x) && alive(bus) && alive(keyring));

  // One well-behaved process, and one that leaves its process group as a desktop program's
  // helper might.
  Child& calm = desktop.start("calm", {"/bin/sleep", "600"});
  const fs::path note = desktop.root() / "escaped";
  Child& escaping = desktop.start("escaping", {"/bin/sh", "-c",
                                               "setsid /bin/sh -c 'echo $$ > " + note.string() +
                                                   "; exec sleep 601' & exec sleep 600"});
  (void)calm;
  (void)escaping;
  pid_t escaped = -1;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(note);
    return static_cast<bool>(in >> escaped) && alive(escaped);
  })) << "the escaping helper didn't start";
  EXPECT_EQ(desktop.marked_processes().size(), 7u);  // X, bus, keyring, dunst, three sleeps

  const std::vector<pid_t> left = desktop.finish();
  EXPECT_EQ(left, std::vector<pid_t>{escaped});
  for (pid_t p : {x, bus, keyring, escaped}) EXPECT_FALSE(alive(p)) << p;
  EXPECT_TRUE(desktop.marked_processes().empty());
  EXPECT_TRUE(desktop.finish().empty());
}

// A child that ended keeps its process number until the session stops it: the group signal
// sent then must not reach a process of another test that was given the same number.
TEST(DesktopSession, AnEndedChildHoldsItsNumberUntilItIsStopped) {
  DesktopSession desktop;
  const fs::path note = desktop.root() / "member";
  Child& quick = desktop.start(
      "quick", {"/bin/sh", "-c", "sleep 600 & echo $! > " + note.string() + "; exit 3"});
  ASSERT_EQ(quick.wait_exit(), 3);
  EXPECT_FALSE(quick.running());
  const pid_t leader = quick.pid();
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(leader))) << "reaped before it was stopped";
  EXPECT_FALSE(alive(leader));
  pid_t member = -1;
  ASSERT_TRUE(static_cast<bool>(std::ifstream(note) >> member));
  EXPECT_TRUE(alive(member));

  EXPECT_EQ(quick.stop(), 3);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(leader)));
  EXPECT_TRUE(wait_until([&] { return !alive(member); })) << "the group outlived its stop";
  EXPECT_EQ(quick.stop(), 3);
}

// One X connection made by hand, so the test knows the moment it reached the server: the
// connection set-up is written at once, and `answer` reads the first byte of the reply.
class RawXClient {
 public:
  explicit RawXClient(const std::string& display) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // The abstract name, as the X libraries reach a local server first.
    const std::string name = std::string(1, '\0') + "/tmp/.X11-unix/X" + display.substr(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0)
      throw std::runtime_error("connect failed");
    // Little-endian, protocol 11.0, no authorisation.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (::write(fd_, setup, sizeof setup) != static_cast<ssize_t>(sizeof setup))
      throw std::runtime_error("write failed");
  }
  ~RawXClient() { ::close(fd_); }
  RawXClient(const RawXClient&) = delete;
  RawXClient& operator=(const RawXClient&) = delete;

  // 1 for a connection accepted, 0 refused, -1 closed without an answer or none in time.
  int answer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) != 1)
      return -1;
    unsigned char first = 0;
    return ::read(fd_, &first, 1) == 1 ? first : -1;
  }

 private:
  int fd_ = -1;
};

// Tests poll the window list while the program under test connects. An X server that resets
// when its last client leaves closes the connection of whoever arrived in that moment, and the
// program ends with "cannot open display". The moment is made here on purpose: the server is
// held still while the newcomer connects and the last client leaves, then let go.
TEST(DesktopSession, AClientArrivingAsTheLastOneLeavesIsServed) {
  DesktopSession desktop;
  const pid_t server = desktop.x_server_pid();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto leaving = std::make_unique<RawXClient>(desktop.display());
    ASSERT_EQ(leaving->answer(), 1);
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    RawXClient arriving(desktop.display());
    leaving.reset();
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    EXPECT_EQ(arriving.answer(), 1);
  }
  EXPECT_EQ(desktop.run({"/usr/bin/xdpyinfo"}).status, 0);
}

TEST(DesktopSession, KeyringKeepsSecretsInItsOwnUnlockedCollection) {
  DesktopSession desktop({.keyring = true});
  SessionBus bus(desktop.bus_address());
  std::vector<std::uint8_t> secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 9);
  const SecretAttributes where = {{"service", "local.corvane.harness"}, {"user", "/a/b"}};
  {
    SecretService secrets(bus);
    EXPECT_EQ(secrets.default_collection(), "/org/freedesktop/secrets/collection/login");
    secrets.store(where, "first", secret);
    secret[0] = 0xff;  // the same attributes replace the item
    secrets.store(where, "second", secret);
    secrets.store({{"service", "local.corvane.harness"}, {"user", "/other"}}, "other", {1, 2});
  }
  // Another connection, another transfer session: the items are in the collection, not in
  // the first connection's session.
  SessionBus again(desktop.bus_address());
  SecretService secrets(again);
  const std::vector<SecretService::Item> found = secrets.search(where);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].secret, secret);
  EXPECT_EQ(found[0].attributes.at("user"), "/a/b");
  EXPECT_EQ(secrets.search({{"service", "local.corvane.harness"}}).size(), 2u);
  EXPECT_TRUE(secrets.search({{"service", "local.corvane.chat"}}).empty());
  // The keyring's files are the session's, never the machine user's.
  EXPECT_TRUE(fs::exists(desktop.data_home() / "keyrings" / "login.keyring"));
}

TEST(DesktopSession, NotificationDaemonAnswersNotify) {
  DesktopSession desktop({.notifications = true});
  SessionBus bus(desktop.bus_address());
  ASSERT_TRUE(bus.name_has_owner("org.freedesktop.Notifications"));
  const std::uint32_t first = bus.notify("one", "body");
  const std::uint32_t second = bus.notify("two", "body");
  EXPECT_GT(first, 0u);
  EXPECT_NE(first, second);
  // Both stay on screen until something closes them: the daemon's files are the session's.
  const ToolResult shown = desktop.run({"/usr/bin/dunstctl", "count", "displayed"});
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_EQ(shown.output, "2\n");
}

TEST(DesktopSession, TwoAtOnceShareNothing) {
  DesktopSession one({.keyring = true});
  DesktopSession two;
  EXPECT_NE(one.display(), two.display());
  EXPECT_NE(one.bus_address(), two.bus_address());
  EXPECT_NE(one.root(), two.root());
  EXPECT_TRUE(one.bus_name_owned("org.freedesktop.secrets"));
  EXPECT_FALSE(two.bus_name_owned("org.freedesktop.secrets"));
  EXPECT_TRUE(one.finish().empty());
  // The second still answers after the first went.
  EXPECT_EQ(two.run({"/usr/bin/xdpyinfo"}).status, 0);
}

// A WebKit program that is installed with the web view's library and takes part in automation.
const char* const mini_browser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

TEST(WebDriver, DrivesAWebKitProgramAndTakesItsPicture) {
  ASSERT_TRUE(fs::exists(mini_browser)) << mini_browser;
  DesktopSession desktop;
  WebDriver driver(desktop, {{"CORVANE_HARNESS_PROBE", "reached"}});
  driver.open(mini_browser, {"--automation"});

  // The program got the environment given to the driver.
  bool probed = false;
  for (pid_t p : desktop.marked_processes()) {
    if (proc_text(p, "cmdline").find("MiniBrowser") == std::string::npos) continue;
    probed = proc_text(p, "environ").find(std::string("CORVANE_HARNESS_PROBE=reached") + '\0') !=
             std::string::npos;
  }
  EXPECT_TRUE(probed);

  driver.navigate(
      "data:text/html,<title>Harness</title><body style='background:%23ff4a1c'>"
      "<h1 style='color:white'>Heading</h1></body>");
  EXPECT_EQ(driver.title(), "Harness");
  EXPECT_EQ(driver.execute("return document.querySelector('h1').textContent"), "Heading");
  EXPECT_EQ(driver.execute("return arguments[0] + arguments[1]", {40, 2}), 42);
  EXPECT_EQ(
      driver.execute_async("const done = arguments[arguments.length - 1];"
                           "Promise.resolve({ok: arguments[0], error: 'a member, not a failure'})"
                           ".then(done)",
                           {"x"}),
      (nlohmann::json{{"ok", "x"}, {"error", "a member, not a failure"}}));
  try {
    driver.execute("throw new Error('boom')");
    ADD_FAILURE() << "a throwing script answered";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("boom"), std::string::npos) << e.what();
  }

  const nlohmann::json size = driver.execute("return [window.innerWidth, window.innerHeight]");
  const auto [picture, png] = painted_picture(
      driver, [](const Picture& p) { return p.corner == 0xff4a1cu && p.colours > 1; }, true);
  EXPECT_EQ(picture.width, size[0].get<int>());
  EXPECT_EQ(picture.height, size[1].get<int>());
  EXPECT_EQ(picture.corner, 0xff4a1cu);  // the page's background
  EXPECT_GT(picture.colours, 1u);        // and the heading on it
  // Pictures that are not whole, valid PNGs: cut short, one byte changed, bytes behind.
  std::vector<std::uint8_t> changed = png;
  changed[changed.size() / 2] ^= 0x10;
  std::vector<std::uint8_t> longer = png;
  longer.push_back(0);
  for (const auto& bad :
       {std::vector<std::uint8_t>(png.begin(), png.begin() + static_cast<long>(png.size() / 2)),
        changed, longer}) {
    EXPECT_THROW(decode_png(bad), std::runtime_error) << bad.size();
  }

  // The screen's picture of the window: all of it, the browser's own controls above the page.
  const Picture screen = decode_png(driver.window_picture());
  EXPECT_EQ(screen.width, picture.width);
  EXPECT_GT(screen.height, picture.height);
  EXPECT_NE(screen.corner, picture.corner);
  EXPECT_GT(screen.colours, picture.colours);

  driver.close();
  EXPECT_TRUE(desktop.finish().empty());
}

}  // namespace
}  // namespace corvane::test
