// Commit receipts: the hub's signed word that it took a commit as a group's next step.
//
// Threads: called under the account's core mutex; blocks on fetching the hub's keys.
#pragma once
#include <cstdint>
#include <span>

#include "core/client/mod.h"

namespace corvane::client::sync {

// Checks the receipt that comes with a commit delivery (or a caught-up commit) against the
// group's hub and its published keys, and answers the time the hub took the commit. A group
// whose hub can't be read has no receipt it could accept.
std::uint64_t check_commit_receipt(Client& client, const json::JsonValue& delivery,
                                   std::span<const std::uint8_t> commit);

}  // namespace corvane::client::sync
