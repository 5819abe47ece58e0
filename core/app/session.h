// Opening a profile folder at start-up, one sync pass for the `sync` method, and one call tick
// for whatever keeps the account alive (the shell's pump, the test driver).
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

// One call tick: its update objects, or an empty list when the account is signed out or has
// no call, ring or queued call update (an idle account costs only these tests).
Json call_tick(AppCore& core);

// For the end of the program: hangs up the account's call, if it has one, so the other side
// learns of it and the note is kept. A save that fails is logged; the call is over all the same.
void end_call(AppCore& core);

}  // namespace corvane::app
