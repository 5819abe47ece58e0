// The account's own identity chain: changing it and reading it back.
//
// A signed-in device changes its own chain in three everyday ways: it removes another device,
// takes a domain handle, or adds a device being linked. All of them go through
// `append_chain_entry`, which builds the next entry on the state the caller has just fetched,
// signs it with this device's key and posts it. Recovery and re-signing build the same body
// (`next_entry`) but sign it with the recovery key and post it elsewhere.
//
// Threads: called under the account's core mutex; every call blocks on the homeserver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"
#include "core/identity/identity.h"

namespace corvane::client::devices {

// One row of the device list.
struct DeviceListItem {
  std::string name;  // "Device" when the chain holds no name
  identity::DeviceKey key{};
  bool this_device = false;

  bool operator==(const DeviceListItem&) const = default;
};

// The own chain as the homeserver has it, with one replayed state per entry.
struct OwnChain {
  identity::Chain entries;  // oldest first
  std::vector<identity::ChainStep> steps;
};

// The own account's state after its newest entry, fetched from the homeserver (own ID, no
// home, not fresh) and merged with the stored copy.
identity::ChainState own_state(Client& client);

// The body of the entry that follows `on`: seq + 1, prev = its digest, the corrected clock,
// and `ops` in the given order. A seq or time beyond the JSON integer range is a defect.
identity::ChainEntry next_entry(const identity::ChainState& on, std::string_view id,
                                json::Array ops);

// Signs the entry after `state` (the newest, just fetched) with this device's key and posts it
// to "chain/append". Only on success is the own account marked for the device sync, due at
// once. Doesn't save.
void append_chain_entry(Client& client, const identity::ChainState& state, json::Array ops);

// The own chain re-read from the homeserver and replayed.
OwnChain own_chain(Client& client);

// The devices of `state` in key order; `own` marks this device's row.
std::vector<DeviceListItem> device_list(const identity::ChainState& state,
                                        const identity::DeviceKey& own);

// The account's current devices, from a fresh read of the own chain.
std::vector<DeviceListItem> list_devices(Client& client);

// Takes another device off the account. Fails with "this device can't remove itself" (before
// any request) or "that device isn't on this account". Doesn't save.
void remove_device(Client& client, const identity::DeviceKey& key);

// Takes a domain handle: the handle check's problem sentence, or "@{} is already your
// handle", refuse it; after the append the client's handle is the new one and the profile is
// saved.
void set_handle(Client& client, std::string_view handle);

}  // namespace corvane::client::devices
