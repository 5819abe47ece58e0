/*
 * Reads the account's own identity chain and adds entries to it. Each change fetches the current
 * state and hands it, with its operation, to the append, which signs and posts the entry that
 * follows. The state has to be the newest one, because the entry takes its sequence number plus
 * one and its digest as the link back; built on an older state, it wouldn't follow the chain's
 * last entry. A successful append also queues the account for the device sync.
 */
#include "core/client/devices/chain.h"

#include "core/client/chains.h"
#include "core/client/handles/handles.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"

namespace corvane::client::devices {

namespace {

std::uint64_t in_json_range(std::uint64_t value, std::string_view what) {
  if (value > static_cast<std::uint64_t>(json::max_int))
    defect(fill("the chain entry's {} is out of range", {what}));
  return value;
}

PeerChain fetch_own(Client& client) { return fetch_peer_chain(client, client.id, "", false); }

}  // namespace

identity::ChainState own_state(Client& client) { return fetch_own(client).state; }

identity::ChainEntry next_entry(const identity::ChainState& on, std::string_view id,
                                json::Array ops) {
  // Tested with >= because the entry takes seq + 1: from max_int - 1 the next is max_int and still
  // fits, from max_int it wouldn't.
  if (on.seq >= static_cast<std::uint64_t>(json::max_int))
    defect("the chain entry's seq is out of range");
  identity::ChainEntry entry;
  entry.seq = on.seq + 1;
  entry.ts = in_json_range(platform::now(), "time");
  entry.ops = std::move(ops);
  entry.id = std::string(id);
  entry.prev = on.digest;
  return entry;
}

void append_chain_entry(Client& client, const identity::ChainState& state, json::Array ops) {
  const signed_::SignedRecord record =
      identity::sign_entry(next_entry(state, client.id, std::move(ops)), client.device);
  json::JsonValue body = json::JsonValue::object();
  body.set("entry", signed_::to_value(record));
  client.api.request("POST", "chain/append", body);
  // The new device set reaches every group at the next housekeeping pass, not 10 s later.
  client.device_sync.insert(client.id);
  client.device_sync_at = 0;
}

OwnChain own_chain(Client& client) {
  PeerChain chain = fetch_own(client);
  OwnChain own;
  // Must run before the next line, which moves the entries out of `chain`.
  own.steps = identity::validate_chain(chain.entries);
  own.entries = std::move(chain.entries);
  return own;
}

std::vector<DeviceListItem> device_list(const identity::ChainState& state,
                                        const identity::DeviceKey& own) {
  std::vector<DeviceListItem> rows;
  for (const auto& [key, name] : state.devices)
    rows.push_back(DeviceListItem{name.empty() ? "Device" : name, key, key == own});
  return rows;
}

std::vector<DeviceListItem> list_devices(Client& client) {
  return device_list(own_state(client), client.device_key);
}

void remove_device(Client& client, const identity::DeviceKey& key) {
  if (key == client.device_key) throw Error::literal("this device can't remove itself");
  const identity::ChainState state = own_state(client);
  if (!state.devices.contains(key)) throw Error::literal("that device isn't on this account");
  append_chain_entry(client, state, {identity::op::remove_device(key)});
}

void set_handle(Client& client, std::string_view handle) {
  const handles::HandleCheck check = handles::check_handle(client, handle);
  if (check.problem) throw Error::composed(*check.problem);
  // From here on the handle as the check returned it is used, not the text the user typed.
  if (check.handle == client.handle)
    throw Error::composed(fill("@{} is already your handle", {check.handle}));
  const identity::ChainState state = own_state(client);
  append_chain_entry(client, state, {identity::op::set_handle(check.handle)});
  // Changed only after the append returned, so a refused entry leaves the old handle in place. If
  // the save then fails, the new handle is already on the chain and in memory.
  client.handle = check.handle;
  store::save_profile(client);
}

}  // namespace corvane::client::devices
