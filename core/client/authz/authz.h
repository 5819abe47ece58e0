// Who may speak for an account: its devices now and in the past, from its identity chain.
//
// Threads: called under the account's core mutex; a refresh blocks on the server request.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::authz {

// The replayed steps of the account's stored chain, refreshed from its home first unless it
// was last refreshed at or after `not_before` (Unix seconds). An account whose home isn't
// known yet is looked for with `groups::account_of`, trying the `likely` homes early.
std::vector<identity::ChainStep> current_devices(Client& client, std::string_view id,
                                                 std::uint64_t not_before,
                                                 std::span<const std::string> likely = {});

// Whether `key` counts as one of the account's devices at time t: from 30 minutes before a
// step adds it until an hour after a later step removes it (or for good when no step does).
// Both ends of that window count. Pure: the steps come from `current_devices`.
bool device_was_current(const std::vector<identity::ChainStep>& steps,
                        const identity::DeviceKey& key, std::uint64_t t);

// Whether `key` was one of the account's devices and had been removed by t + 30 minutes.
bool is_removed_device(Client& client, std::string_view id, const identity::DeviceKey& key,
                       std::uint64_t t);

}  // namespace corvane::client::authz
