// The core's MLS group layer: the only door from the core to the MLS library.
//
// Promises: every group of an account lives in the store of the account's `MlsContext`; each
// operation loads the group it needs, performs one MLS step and leaves the result in the
// store (writing the store to disk, through `dump_state`, is the caller's business). Every
// member list handed out is a list of `MemberIdentity` values in leaf order. Failures are
// `corvane::Error`s: the library's own failures come wrapped in the operation's prefix
// ("commit: ", "process: ", ...), the layer's own checks give fixed texts. Operations that
// admit something from outside (a Welcome, a received commit) show it to the caller's
// acceptance callback first; a callback refuses by throwing an `Error`, which comes back out
// unchanged after the store has been restored from the snapshot taken before (whatever a
// callback throws, the store is restored before it leaves the operation).
//
// No group goes past epoch 2^53 - 1, the largest integer the JSON files and messages hold: a
// Welcome above it and a received commit to an epoch past it are refused.
//
// Every group runs with the same configuration: sender ratchets that take a message at most
// 1000 generations ahead and at most 5 behind the newest one received, and no resumption keys
// kept (this program uses no pre-shared keys). Of past epochs two things are kept: the
// application receiving keys of the last three, for ten minutes after the commit that ended
// each (for messages a commit overtook at the hub), and of the one right before the current
// epoch what checking a commit claimed for it needs (its handshake keys and the members'
// signature keys, see `past_commit_sender`).
//
// Threads: all operations on one context run under the account's core mutex, so they never
// overlap. The store's reader-writer lock is held only for one read or write of the map; the
// random generator has its own lock. The HPKE helpers touch no account state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "crypto/secret.h"

namespace mls {
struct Credential;
struct Capabilities;
}  // namespace mls

namespace corvane::mls {

// The group-context extension type every group of this program carries.
inline constexpr std::uint16_t group_extension_type = 0xF0A1;

// A byte-to-byte map behind a reader-writer lock; its keys and values are the MLS library's.
class MlsStore {
 public:
  std::optional<Bytes> get(std::span<const std::uint8_t> key) const;
  void put(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  void erase(std::span<const std::uint8_t> key);
  bool contains(std::span<const std::uint8_t> key) const;
  std::map<Bytes, Bytes> entries() const;
  void replace(std::map<Bytes, Bytes> entries);
  ~MlsStore();

 private:
  mutable std::shared_mutex mutex_;
  std::map<Bytes, Bytes> entries_;
};

// A group member: the account's identity ID and the device's 32-byte Ed25519 key.
struct MemberIdentity {
  std::string identity_id;
  Bytes device_key;
  bool operator==(const MemberIdentity&) const = default;
};

// One account's MLS state: store, random generator, signer and credential.
class MlsContext {
 public:
  struct Impl;
  explicit MlsContext(std::unique_ptr<Impl> impl);
  MlsContext(MlsContext&&) noexcept;
  MlsContext& operator=(MlsContext&&) noexcept;
  ~MlsContext();

  MlsStore& store();
  const MlsStore& store() const;
  const std::string& identity_id() const;
  const Bytes& device_key() const;
  // The DeviceCredential: canonical JSON text of [identity ID, device key bytes].
  const Bytes& credential_identity() const;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Makes a context for the device key pair (secret seed, public key); fails only when the
// stored "mls.json" text given does not load.
MlsContext new_context(std::string_view identity_id, const crypto::Secret& device_secret,
                       std::span<const std::uint8_t> device_public,
                       std::optional<std::string_view> stored = std::nullopt);
std::string dump_state(const MlsStore& store);
// Replaces the whole store; on failure the store is left as it was.
void load_state(MlsStore& store, std::string_view text);

Bytes device_credential(std::string_view identity_id, std::span<const std::uint8_t> device_key);
MemberIdentity parse_credential(const ::mls::Credential& credential);
::mls::Capabilities leaf_capabilities();

// A key package of this device for upload (private keys kept in the store), serialised.
Bytes new_key_package(MlsContext& ctx, bool last_resort);

std::uint64_t group_epoch(MlsContext& ctx, std::span<const std::uint8_t> group_id);
std::vector<MemberIdentity> group_members(MlsContext& ctx, std::span<const std::uint8_t> group_id);

// ---- The group extension ------------------------------------------------------------------

struct GroupExtension {
  std::string kind;
  std::string hub;
  std::vector<std::string> admins;
  std::map<std::string, std::uint64_t> since;
  std::optional<Bytes> replaces;
  std::map<std::string, std::uint64_t> used;
  std::optional<json::JsonValue> approval;
};

std::string serialize_group_extension(const GroupExtension& ext);
GroupExtension parse_group_extension(std::span<const std::uint8_t> payload);
GroupExtension group_extension(MlsContext& ctx, std::span<const std::uint8_t> group_id);
bool same_group_extension(const GroupExtension& a, const GroupExtension& b);

// ---- Exporters and HPKE -------------------------------------------------------------------

struct HubKey {
  crypto::Secret secret;  // the Ed25519 seed
  Bytes public_key;
};

struct CallKeyMember {
  std::string identity_id;
  std::uint32_t leaf = 0;
  Bytes device_key;
  bool operator==(const CallKeyMember&) const = default;
};

struct CallKeyExport {
  crypto::Secret key;
  std::uint64_t epoch = 0;
  std::uint32_t own_leaf = 0;
  std::vector<CallKeyMember> members;
};

CallKeyExport export_call_key(MlsContext& ctx, std::span<const std::uint8_t> group_id,
                              std::span<const std::uint8_t> call_id);
HubKey group_hub_key(MlsContext& ctx, std::span<const std::uint8_t> group_id);
Bytes epoch_authenticator(MlsContext& ctx, std::span<const std::uint8_t> group_id);

struct HpkeKeyPair {
  Bytes public_key;
  crypto::Secret private_key;
};
HpkeKeyPair hpke_keypair();
Bytes hpke_seal(std::span<const std::uint8_t> public_key, std::string_view info,
                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
Bytes hpke_open(const crypto::Secret& private_key, std::string_view info,
                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

// ---- Groups and commits -------------------------------------------------------------------

// Gives the epoch-0 public hub key.
Bytes create_group(MlsContext& ctx, std::span<const std::uint8_t> group_id,
                   const GroupExtension& ext);

struct CommitOutput {
  Bytes commit;
  std::optional<Bytes> welcome;
  std::uint64_t epoch = 0;
  HubKey hub_key;
  Bytes next_hub_key;
};

CommitOutput commit_members(MlsContext& ctx, std::span<const std::uint8_t> group_id,
                            const std::vector<Bytes>& key_packages,
                            const std::vector<MemberIdentity>& removals,
                            const std::optional<GroupExtension>& next_extension);
void merge_pending_commit(MlsContext& ctx, std::span<const std::uint8_t> group_id);
void clear_pending_commit(MlsContext& ctx, std::span<const std::uint8_t> group_id);

struct Proposals {
  std::vector<Bytes> messages;  // the own leave proposal first
  std::uint64_t epoch = 0;
};
Proposals propose_removals(MlsContext& ctx, std::span<const std::uint8_t> group_id,
                           std::string_view identity_id);

struct CommitRemoval {
  std::string removed_identity;
  std::string proposer_identity;
  Bytes removed_device_key;
  bool operator==(const CommitRemoval&) const = default;
};
std::vector<CommitRemoval> pending_removals(MlsContext& ctx,
                                            std::span<const std::uint8_t> group_id);
MemberIdentity check_key_package(MlsContext& ctx, std::span<const std::uint8_t> key_package);

// ---- Welcome, messages --------------------------------------------------------------------

struct IncomingWelcome {
  Bytes group_id;
  MemberIdentity sender;
  std::vector<MemberIdentity> members;
  GroupExtension extension;
};

// A leaf whose node a commit replaces while it stays in the group: the committer's own leaf
// through the commit's path, or another leaf through an Update proposal.
struct LeafUpdate {
  std::uint32_t leaf = 0;
  MemberIdentity before;
  MemberIdentity after;
  bool operator==(const LeafUpdate&) const = default;
};

struct IncomingCommit {
  Bytes group_id;
  std::string sender;
  std::vector<MemberIdentity> members;
  std::vector<MemberIdentity> added;
  std::vector<CommitRemoval> removed;
  // The Update proposals in proposal order, then the committer's path leaf. Both identities
  // passed the key check; whether the new one may stand for the old is the caller's rule.
  std::vector<LeafUpdate> updated;
  GroupExtension previous_extension;
  GroupExtension next_extension;
  std::uint64_t epoch = 0;
  bool extension_changed = false;
  bool removes_this_device = false;
  // The leaf of each entry of `members` and of `added`, so that lists can be kept in leaf
  // order.
  std::vector<std::uint32_t> member_leaves;
  std::vector<std::uint32_t> added_leaves;
};

std::vector<MemberIdentity> members_after_commit(const IncomingCommit& commit);

// A callback refuses by throwing an `Error`; anything else it throws still undoes the step.
using WelcomeCheck = std::function<void(const IncomingWelcome&)>;
using CommitCheck = std::function<void(const IncomingCommit&)>;

Bytes join_from_welcome(MlsContext& ctx, std::span<const std::uint8_t> message,
                        const WelcomeCheck& accept);

struct Encrypted {
  Bytes message;
  std::uint64_t epoch = 0;
};
Encrypted encrypt_message(MlsContext& ctx, std::span<const std::uint8_t> group_id,
                          std::span<const std::uint8_t> plaintext);

struct IncomingApplication {
  Bytes group_id;
  MemberIdentity sender;
  Bytes plaintext;
};
struct IncomingRemoveProposal {
  Bytes group_id;
  std::string proposer;
  std::vector<MemberIdentity> removed;  // exactly one
};
// A relayed copy of a commit this device made: still pending here (its send's outcome was
// unknown), or merged already in `epoch`. Nothing is changed by processing it.
struct IncomingOwnCommit {
  Bytes group_id;
  std::uint64_t epoch = 0;
  bool pending = false;
};
using MlsIncoming =
    std::variant<IncomingApplication, IncomingRemoveProposal, IncomingCommit, IncomingOwnCommit>;

// A commit of the group's current epoch that this device's own leaf made but that it has
// neither staged nor merged (its state from before the send is gone): it can't apply its own
// path, so the group can't follow this step here. Thrown by `process_message`.
class OwnCommitLost : public Error {
 public:
  explicit OwnCommitLost(Error cause) : Error(std::move(cause)) {}
};

MlsIncoming process_message(MlsContext& ctx, std::span<const std::uint8_t> message,
                            const CommitCheck& accept_commit);

// Who made `message`, a commit of the group in `epoch`, which must be the epoch right before
// the group's current one: the commit must decrypt under that epoch's keys and be signed by a
// leaf that was a member then. Anything else (bytes that don't parse, another group or epoch,
// a sender that wasn't a member, an older epoch) is an `Error`. Changes nothing.
MemberIdentity past_commit_sender(MlsContext& ctx, std::span<const std::uint8_t> group_id,
                                  std::uint64_t epoch, std::span<const std::uint8_t> message);

// Application messages of the group's last three past epochs are still read, for ten minutes
// after the commit that ended each (a commit can overtake a message at the hub). This deletes
// the keys of those no longer kept; processing and merging delete them too.
void forget_past_epochs(MlsContext& ctx, std::span<const std::uint8_t> group_id);

}  // namespace corvane::mls
