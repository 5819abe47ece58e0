// A test's own libdbus connection to a session bus, for tests that play a desktop service
// themselves (a status notifier watcher, a notification service) and so need the messages as
// they come: it owns names, makes blocking calls and sends signals.
//
// Threads: a `BusClient` may be used from two threads (libdbus is initialised for threads).
#pragma once

#include <dbus/dbus.h>

#include <string>

namespace corvane::test {

// One registered connection, with a few blocking helpers (60 s reply limit).
class BusClient {
 public:
  // Throws std::runtime_error with the bus's message when it can't connect.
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

}  // namespace corvane::test
