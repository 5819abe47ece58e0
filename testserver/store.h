// The records the endpoints share, over the SQLite layer: accounts and their chains, current
// devices, sessions and sign-in challenges, key packages, per-device inboxes, registration
// invites, new devices' link proofs and the server's own settings.
//
// The store checks nothing about the protocol; endpoints validate first and then call it.
// Calls are made inside the request's transaction on the server's main-loop thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/identity.h"
#include "core/json/json.h"
#include "testserver/db.h"

namespace corvane::testserver {

using identity::DeviceKey;

struct Session {
  std::string account;
  DeviceKey device{};
};

struct InboxEntry {
  std::int64_t seq = 0;
  json::JsonValue item;  // with its "cursor"
};

struct ClaimedPackage {
  DeviceKey device{};
  Bytes data;
};

class Store {
 public:
  explicit Store(Db& db) : db_(db) {}

  // Settings of the server itself.
  std::optional<std::string> setting(std::string_view name);
  void set_setting(std::string_view name, std::string_view value);

  // Accounts. `account_exists` is an account this server is the home of: one that moved away
  // (see `set_moved`) is still `account_known` here, for its old sessions, but no longer
  // exists for deliveries, contacts and look-ups, which go to its new home.
  bool account_exists(std::string_view id);
  bool account_known(std::string_view id);
  // The new home of an account that moved away, as that home told this server.
  std::optional<std::string> moved_home(std::string_view id);
  void set_moved(std::string_view id, std::string_view home);
  // The peer that is the home of another server's account, as this server learnt it from the
  // groups it hubs or relays items of; `note_group_home` keeps the newest word.
  std::optional<std::string> group_home(std::string_view id);
  void note_group_home(std::string_view id, std::string_view home);
  std::optional<std::string> account_by_handle(std::string_view handle);
  std::optional<std::string> handle_of(std::string_view id);
  // Stores a new account with its genesis and the devices the genesis adds.
  void create_account(std::string_view id, std::string_view handle,
                      const signed_::SignedRecord& genesis,
                      const std::map<DeviceKey, std::string>& devices, std::uint64_t now);
  // The chain, genesis first.
  identity::Chain chain(std::string_view id);
  // Adds an entry after the stored ones.
  void append_entry(std::string_view id, std::uint64_t seq, const signed_::SignedRecord& entry);
  // Forgets the entries after `seq`.
  void drop_entries_after(std::string_view id, std::uint64_t seq);
  // Makes `keys` the account's current devices. Each device that leaves loses its sessions,
  // sign-in challenge, key packages and inbox, so nothing it held works any longer; a device
  // that stays keeps everything. Answers the devices that left, in key order.
  std::vector<DeviceKey> replace_devices(std::string_view account,
                                         const std::map<DeviceKey, std::string>& keys);

  // Current devices, in key order.
  std::vector<DeviceKey> devices(std::string_view account);
  bool is_device(std::string_view account, const DeviceKey& key);
  // The newest inbox position given to the device; none when it isn't a current device.
  std::optional<std::int64_t> inbox_head(std::string_view account, const DeviceKey& key);

  // Sign-in challenges: one per (account, device); a new one replaces the old.
  void set_challenge(std::string_view account, const DeviceKey& device, const Bytes& nonce,
                     std::uint64_t expires);
  // The live nonce, if any, and its expiry.
  std::optional<std::pair<Bytes, std::uint64_t>> challenge(std::string_view account,
                                                           const DeviceKey& device);
  void drop_challenge(std::string_view account, const DeviceKey& device);

  // Sessions.
  void create_session(std::string_view token, std::string_view account, const DeviceKey& device,
                      std::uint64_t now);
  std::optional<Session> session(std::string_view token);

  // Key packages.
  void drop_packages(std::string_view account, const DeviceKey& device);
  void add_package(std::string_view account, const DeviceKey& device, const Bytes& data);
  void set_last_resort(std::string_view account, const DeviceKey& device, const Bytes& data);
  std::int64_t package_count(std::string_view account, const DeviceKey& device);
  // The device's oldest ordinary package, removed; else its last-resort one, kept.
  std::optional<Bytes> claim_package(std::string_view account, const DeviceKey& device);

  // Inboxes. `deliver` puts the item into the inbox of every current device of the account
  // and answers how many devices got it.
  std::size_t deliver(std::string_view account, const json::JsonValue& item);
  // Items after position `after`, oldest first.
  std::vector<InboxEntry> inbox(std::string_view account, const DeviceKey& device,
                                std::int64_t after, std::size_t limit);
  // Removes the items up to and including `upto`; answers how many went.
  std::int64_t ack(std::string_view account, const DeviceKey& device, std::int64_t upto);

  // Registration invites.
  void add_invite(std::string_view code, std::uint64_t uses);
  // Whether the code could be used, without using it.
  bool invite_exists(std::string_view code);
  // Uses the code once; false when there is no such code.
  bool use_invite(std::string_view code);

  // Link proofs: the newest one of each device key, with the account its body names. Keeping
  // one replaces the key's earlier proof, then drops the oldest proofs for that account beyond
  // `keep` keys.
  void keep_link_proof(const DeviceKey& device, std::string_view account,
                       const signed_::SignedRecord& proof, std::size_t keep);
  std::optional<std::pair<std::string, signed_::SignedRecord>> link_proof(const DeviceKey& device);

  // Hubbed groups: forgets the commits of epochs below `below`; false for an unknown group.
  bool trim_commits(std::span<const std::uint8_t> group, std::uint64_t below);

 private:
  Db& db_;
};

// A cursor as handed out, or none when the text isn't one.
std::optional<std::int64_t> parse_cursor(std::string_view text);

}  // namespace corvane::testserver
