// The own identity chain as the settings screen shows it: one object per entry with its
// body's members, its digest, who signed it and the account as it stood after it.
//
// Threads: a pure conversion of a chain the caller has already read.
#pragma once

#include <string_view>

#include "core/app/core.h"
#include "core/client/devices/chain.h"

namespace corvane::app {

// {"entries": [...], "id": own_id}. Entries and replayed states are paired in order; when the
// two lists differ in length only the shorter length is shown.
Json chain_view_json(std::string_view own_id, const client::devices::OwnChain& chain);

}  // namespace corvane::app
