/*
 * Wraps one private libdbus connection, registered in the constructor and closed in the
 * destructor. Queries and calls block for an answer, while `send` waits for none. Ownership
 * differs too: `send` releases its message, `call` leaves it with the caller.
 */
#include "tests/support/desktop/bus_client.h"

#include <stdexcept>

namespace corvane::test {

BusClient::BusClient(const std::string& address) {
  dbus_threads_init_default();
  DBusError err;
  dbus_error_init(&err);
  conn_ = dbus_connection_open_private(address.c_str(), &err);
  if (conn_ == nullptr || !dbus_bus_register(conn_, &err)) {
    std::string text = err.message ? err.message : "unknown";
    dbus_error_free(&err);
    throw std::runtime_error("couldn't connect to the test bus: " + text);
  }
  // Left on, libdbus would end the whole test process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(conn_, false);
}

BusClient::~BusClient() {
  // A private connection must be closed before its last reference is dropped.
  dbus_connection_close(conn_);
  dbus_connection_unref(conn_);
}

std::string BusClient::unique_name() const { return dbus_bus_get_unique_name(conn_); }

bool BusClient::own(const std::string& name) {
  DBusError err;
  dbus_error_init(&err);
  int rc = dbus_bus_request_name(conn_, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
  dbus_error_free(&err);
  // A name that another client holds, or that this one already owns, gives a different code and so
  // false.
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
  DBusMessage* reply = call(msg);
  dbus_message_unref(msg);
  if (reply) dbus_message_unref(reply);
}

DBusMessage* BusClient::call(DBusMessage* msg, std::string* error) {
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, msg, 60000, &err);
  // Copied before dbus_error_free releases the text.
  if (!reply && error) *error = err.message ? err.message : "unknown";
  dbus_error_free(&err);
  return reply;
}

void BusClient::send(DBusMessage* msg) {
  dbus_connection_send(conn_, msg, nullptr);
  // Sending only queues the message; the flush blocks until it is written out.
  dbus_connection_flush(conn_);
  dbus_message_unref(msg);
}

}  // namespace corvane::test
