/*
 * Opens a private session bus connection from the address in the environment, or through the
 * library's own lookup when the variable is unset or empty.
 */
#include "shell/tray/session_bus.h"

#include <cstdlib>

namespace corvane::shell::tray::detail {

DBusConnection* open_session_bus(DBusError* error) {
  dbus_threads_init_default();
  DBusConnection* conn = nullptr;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') {
    conn = dbus_connection_open_private(address, error);
    if (conn != nullptr && !dbus_bus_register(conn, error)) {
      // A private connection has to be closed before its last reference is dropped.
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
      conn = nullptr;
    }
  } else {
    conn = dbus_bus_get_private(DBUS_BUS_SESSION, error);
  }
  // Connections from `dbus_bus_get_private` would otherwise exit the process on disconnect.
  if (conn != nullptr) dbus_connection_set_exit_on_disconnect(conn, false);
  return conn;
}

}  // namespace corvane::shell::tray::detail
