// The core's single entry for the interface: one call names a method, passes a JSON object of
// arguments and runs on one account's core.
//
// Threads: the caller holds the account's core mutex for the whole call; `dispatch` is
// synchronous and takes no lock of its own.
#pragma once

#include <string_view>

#include "core/app/core.h"

namespace corvane::app {

// Runs one method. A name not in the table (matched byte for byte) fails with "unknown command
// \"…\"", the name escaped; every other failure is the handler's message, unchanged.
CommandResult dispatch(AppCore& core, std::string_view method, const Json& args);

// Whether the method is in the table.
bool has_method(std::string_view method);

// The methods of the live stream whose `account` argument must name the signed-in account:
// a call meant for another account (or any, on a signed-out core) is refused with "that
// stream belongs to another account" and a diagnostics line naming the method.
void stream_guard(const AppCore& core, std::string_view method, const Json& args);

}  // namespace corvane::app
