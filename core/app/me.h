// The signed-in account as the interface shows it: {"handle", "id", "server"}.
//
// Threads: a pure conversion of a client the caller holds.
#pragma once

#include "core/app/core.h"

namespace corvane::app {

Json me_json(const client::Client& client);

}  // namespace corvane::app
