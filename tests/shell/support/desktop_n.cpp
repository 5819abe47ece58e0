/*
 * Starts real helper processes for a test and talks to them. Each server is launched through Child
 * with a pipe as its descriptor 3, and the constructor blocks in read_line until the server
 * reports its address or display number there, so a finished constructor means a server that can
 * be reached. BusClient then opens its own connection to such an address. Servers are stopped when
 * their owners are destroyed.
 */
#include "tests/shell/support/desktop_n.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::shell::test {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
             int* fd3) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  // Pointers are taken only once env_store is complete: a growing vector moves its strings and
  // would leave earlier pointers dangling.
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (fd3) {
    // Both ends close on exec; the copy that dup2 makes at 3 lacks that flag, so the child keeps
    // just that one.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  }
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or read_line would wait forever on a child that dies without
  // writing.
  if (fd3) {
    ::close(pipe_fds[1]);
    *fd3 = pipe_fds[0];
  }
  if (rc != 0) throw std::runtime_error("couldn't start " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() { stop(); }

void Child::stop() {
  // Makes a second stop a no-op, and keeps 0 and -1 from kill, which would signal whole groups of
  // processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file, an error and a newline all end the line: "42\n" gives "42", while a writer that
    // closes at once gives "", which the callers treat as failure.
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

PrivateBus::PrivateBus() {
  auto config = dir_ / "bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon starts. With unix:dir the daemon picks the socket name itself, hence the address is
  // read back.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>\n"
                           "<listen>unix:dir="
                        << dir_.path().string()
                        << "</listen>\n"
                           "<policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                           "</policy></busconfig>\n";
  int fd = -1;
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                               "--print-address=3"},
      std::vector<std::string>{}, &fd);
  address_ = read_line(fd);
  ::close(fd);
  if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
}

void PrivateBus::make_session_bus() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

Xvfb::Xvfb() {
  int fd = -1;
  // -noreset keeps the server from resetting when its last client disconnects.
  server_ =
      std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0",
                                                       "1024x768x24", "-nolisten", "tcp"},
                              std::vector<std::string>{}, &fd);
  std::string number = read_line(fd);
  ::close(fd);
  if (number.empty()) throw std::runtime_error("Xvfb gave no display number");
  display_ = ":" + number;
}

BusClient::BusClient(const std::string& address) {
  dbus_threads_init_default();
  DBusError err;
  dbus_error_init(&err);
  conn_ = dbus_connection_open_private(address.c_str(), &err);
  // Registration gives the connection its unique name, and the bus requires it before any other
  // message.
  if (conn_ == nullptr || !dbus_bus_register(conn_, &err)) {
    std::string text = err.message ? err.message : "unknown";
    dbus_error_free(&err);
    throw std::runtime_error("couldn't connect to the test bus: " + text);
  }
  dbus_connection_set_exit_on_disconnect(conn_, false);
}

BusClient::~BusClient() {
  // libdbus wants a private connection closed explicitly before its last reference goes.
  dbus_connection_close(conn_);
  dbus_connection_unref(conn_);
}

std::string BusClient::unique_name() const { return dbus_bus_get_unique_name(conn_); }

bool BusClient::own(const std::string& name) {
  DBusError err;
  dbus_error_init(&err);
  // Without queueing, a name held by another client is refused at once. Asking again for a name
  // already owned here also yields false, as that reply is a different code.
  int rc = dbus_bus_request_name(conn_, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
  dbus_error_free(&err);
  return rc == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
}

bool BusClient::name_has_owner(const std::string& name) {
  DBusError err;
  dbus_error_init(&err);
  bool owned = dbus_bus_name_has_owner(conn_, name.c_str(), &err);
  dbus_error_free(&err);
  return owned;
}

void BusClient::sync() {
  DBusMessage* msg = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId");
  // A failed or timed-out call is ignored, so returning is no proof that the bus answered.
  DBusMessage* reply = call(msg);
  dbus_message_unref(msg);
  if (reply) dbus_message_unref(reply);
}

DBusMessage* BusClient::call(DBusMessage* msg, std::string* error) {
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, msg, 60000, &err);
  // The text is copied before dbus_error_free releases it; on success the caller's string is left
  // untouched.
  if (!reply && error) *error = err.message ? err.message : "unknown";
  dbus_error_free(&err);
  return reply;
}

void BusClient::send(DBusMessage* msg) {
  dbus_connection_send(conn_, msg, nullptr);
  dbus_connection_flush(conn_);
  dbus_message_unref(msg);
}

bool poll_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, since the condition may have come true during the final sleep.
  return done();
}

}  // namespace corvane::shell::test
