// The account's identity chain and its identity ID.
//
// An account is a hash-linked list of "chain-entry" signed records, starting with a genesis.
// Each entry's ops add or remove devices, set the home server and handle, and commit to the
// next recovery key. Every device that learns a chain replays it from the genesis with
// `validate_chain`, so every device reaches the same verdict on the same records; these rules
// are part of what peers must agree on and are not to be loosened or tightened locally.
//
// Pure functions over values; nothing here is shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/signed.h"
#include "crypto/secret.h"

namespace corvane::identity {

using DeviceKey = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;

// How long a recovery-signed entry may reach back to undo what came before it.
inline constexpr std::uint64_t recovery_window = 259'200;  // 72 hours

// The body of one "chain-entry" record.
struct ChainEntry {
  std::uint64_t seq = 0;
  std::uint64_t ts = 0;
  json::Array ops;                // `ChainOp` objects, applied in order
  std::optional<std::string> id;  // absent only in the genesis
  std::optional<Digest> prev;     // absent only in the genesis

  json::JsonValue to_body() const;
};

// Builders for the five `ChainOp` kinds.
namespace op {
json::JsonValue add_device(const DeviceKey& key, std::string_view name);
json::JsonValue remove_device(const DeviceKey& key);
json::JsonValue set_home(std::string_view home);
json::JsonValue set_handle(std::string_view handle);
json::JsonValue set_recovery(const Digest& next);
}  // namespace op

// The replayed state of a chain after one entry.
struct ChainState {
  std::string id;
  std::string home;
  std::string handle;
  std::uint64_t seq = 0;
  Digest digest{};
  std::uint64_t ts = 0;
  std::map<DeviceKey, std::string> devices;  // ordered by key bytes
  Digest recovery{};                         // all zero: none
  std::uint32_t recoveries = 0;

  bool operator==(const ChainState&) const = default;
};

// The keys of the devices the state holds.
std::set<DeviceKey> device_keys(const ChainState& state);

struct ChainStep {
  ChainState state;
  DeviceKey signer{};
  bool recovery_signed = false;
};

struct ChainMerge {
  enum class Kind { current, extends, replaces_from };
  Kind kind = Kind::current;
  std::size_t from = 0;  // the first replaced entry, for `replaces_from`

  bool operator==(const ChainMerge&) const = default;
};

using Chain = std::vector<signed_::SignedRecord>;

// The signed genesis: add-device (the signer), set-home, set-handle, set-recovery.
signed_::SignedRecord genesis_entry(const crypto::Secret& device_key, std::string_view device_name,
                                    std::string_view home, std::string_view handle,
                                    const Digest& recovery_commitment, std::uint64_t ts);

// Signs an entry as "chain-entry" with the device's key.
signed_::SignedRecord sign_entry(const ChainEntry& entry, const crypto::Secret& key);

// "qd:" and the lower-case base32 of the first 15 bytes of SHA-256 of `bytes` (callers pass
// the genesis record's canonical envelope text).
std::string id_of(std::span<const std::uint8_t> bytes);
std::string id_of(std::string_view bytes);
// Whether the text has the form of an identity ID: "qd:" and 24 characters of a-z and 2-7.
// Anything that reaches a request path as an identity ID is checked with this first.
bool is_identity_id(std::string_view text);

// One step per entry, genesis first; throws on the first broken rule.
std::vector<ChainStep> validate_chain(const Chain& records);

// How much of a chain this device is willing to replay when a server hands it one. These are
// not rules of the chain (peers still agree on what is valid); they only keep a served chain
// from costing unbounded time and memory, since every step holds a copy of the state. No
// real account comes near them: an entry is a device added or removed, a move or a new
// handle.
struct ChainBounds {
  std::size_t entries = 1'000;
  // Current devices after any entry.
  std::size_t devices = 100;
  // Bytes of any device name, of the home and of the handle.
  std::size_t text = 512;
};
inline constexpr ChainBounds served_chain_bounds{};

// `validate_chain`, refusing first a chain beyond `bounds`.
std::vector<ChainStep> validate_chain(const Chain& records, const ChainBounds& bounds);
// The state after the last entry.
ChainState validate_steps(const Chain& records);

// `state` with the body's ops applied; throws when the body or an op is malformed.
ChainState parse_ops(ChainState state, const json::JsonValue& body);

// Compares a stored chain with a fetched one.
ChainMerge merge_chain(const Chain& stored, const Chain& fetched);
// The same for chains the caller has already validated: `stored_steps` and `fetched_steps`
// are `validate_chain` of each, so neither is replayed again.
ChainMerge merge_chain(const Chain& stored, const std::vector<ChainStep>& stored_steps,
                       const Chain& fetched, const std::vector<ChainStep>& fetched_steps);

// The index of the step a recovery-signed entry should continue from: the last one, unless
// recent entries (within 71 hours of `now`) changed the home server, in which case the step
// before the earliest such change.
std::size_t fork_point(const std::vector<ChainStep>& steps, std::uint64_t now);

// One "remove-device" op per key, in ascending key order.
json::Array remove_device_ops(const std::set<DeviceKey>& keys);

Digest sha256(std::span<const std::uint8_t> bytes);
Digest sha256(std::string_view bytes);

}  // namespace corvane::identity
