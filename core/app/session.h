// Opening a profile folder at start-up, and one sync pass for the `sync` method.
//
// Threads: under the account's core mutex, like every command.
#pragma once

#include "core/app/core.h"

namespace corvane::app {

// Loads the folder's profile when it holds "state.json" (first finishing an encryption of it
// that was under way): the me object, or null for a folder without one. A profile that
// doesn't load is the error, kept as the core's `open_failure`, and the core keeps its old
// client.
CommandResult open_profile(AppCore& core);

// One inbox pass (a poll unless the live stream is open) and its update objects; signed out,
// an empty list.
Json sync_once(AppCore& core);

}  // namespace corvane::app
