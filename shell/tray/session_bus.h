// A private connection to the session bus, opened at the moment of the call.
//
// The bus library reads the session bus's address once per process and keeps it; the shell
// opens its connections from the address the environment names now, and falls back to the
// library's own lookup only when the environment names none.
//
// Threads: any; the connection belongs to the caller, who closes and unrefs it.
#pragma once

#include <dbus/dbus.h>

namespace corvane::shell::tray::detail {

// A registered private connection that doesn't end the process when the bus goes away, or
// null with `error` set.
DBusConnection* open_session_bus(DBusError* error);

}  // namespace corvane::shell::tray::detail
