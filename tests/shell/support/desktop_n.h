// Desktop pieces for the tray and notification tests, each private to one test: a session bus
// of its own (no service activation, so nothing of the machine starts on it), an X server on a
// free display, child processes that are ended when the test ends, and a small bus client.
//
// Threads: a `BusClient` may be used from two threads (libdbus is initialised for threads);
// the rest belongs to the test's thread.
#pragma once

#include <dbus/dbus.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace corvane::shell::test {

// A child process, sent SIGTERM and reaped when destroyed.
class Child {
 public:
  // Starts `argv` with `extra_env` ("NAME=value") added to this process's environment. When
  // `fd3` is wanted, the child's descriptor 3 is the write end of a pipe whose read end is
  // returned through it.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
        int* fd3 = nullptr);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  void stop();

 private:
  int pid_ = -1;
};

// Reads one line from `fd` (blocking until it comes or the writer ends), without the newline.
std::string read_line(int fd);

class PrivateBus {
 public:
  PrivateBus();
  const std::string& address() const { return address_; }
  // Points this process's session bus at this one (DBUS_SESSION_BUS_ADDRESS).
  void make_session_bus() const;
  void stop() { daemon_->stop(); }

 private:
  corvane::test::TempDir dir_;
  std::string address_;
  std::unique_ptr<Child> daemon_;
};

class Xvfb {
 public:
  Xvfb();
  const std::string& display() const { return display_; }  // ":N"

 private:
  std::string display_;
  std::unique_ptr<Child> server_;
};

// One connection to a bus, registered, with a few blocking helpers (60 s reply limit).
class BusClient {
 public:
  explicit BusClient(const std::string& address);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;
  DBusConnection* get() const { return conn_; }
  std::string unique_name() const;

  bool own(const std::string& name);  // primary owner or false
  bool name_has_owner(const std::string& name);
  // A round trip to the bus itself: everything this client sent before has been routed.
  void sync();
  // A blocking call; the reply (caller unrefs) or none with `error` set.
  DBusMessage* call(DBusMessage* msg, std::string* error = nullptr);
  void send(DBusMessage* msg);  // takes the message

 private:
  DBusConnection* conn_ = nullptr;
};

// Polls `done` every 20 ms until it holds or 60 s pass.
bool poll_until(const std::function<bool()>& done);

}  // namespace corvane::shell::test
