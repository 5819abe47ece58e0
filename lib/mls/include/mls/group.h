// A member's view of an MLS group (RFC 9420 sections 11, 12 and 14): creating a group, sending
// application messages and Remove proposals, building and merging own commits with their
// Welcome, processing what other members send (proposals cached by reference, commits staged
// for the caller to inspect before merging), joining from a Welcome, and the exporter.
//
// Everything lives in the caller's `Store` (store.h): each group's epoch state (GroupContext,
// tree, own leaf and private keys, the epoch secrets still needed, interim transcript hash),
// its secret-tree state, the proposals cached in the current epoch, the own pending commit,
// the own commits of recent epochs (so that a relayed copy of one is recognised), the
// receiving keys of the past epochs the caller keeps (`PastEpochs`), and the private keys of own key packages by KeyPackageRef. A failed operation leaves the store as it
// was, except that a received PrivateMessage that decrypted has used up its generation of the
// sender's ratchet; a snapshot of the whole store taken by the caller restores any earlier
// point. A `Group` handle reads the group once when it is loaded and keeps what it writes in
// step; load it again after the store was changed behind its back (a restored snapshot,
// another handle).
//
// Pre-shared keys: external ones come from the caller (`ExternalPsks`); resumption ones (usage
// application) are known for this group's last few epochs (`kept_resumption_psks` of the
// options that start an epoch; none at all when it is 0). What this member refuses: ReInit and
// ExternalInit proposals, resumption PSKs for reinit or branch, external senders and new-member
// senders, and messages of other epochs, except application messages of the past epochs kept
// by `PastEpochs` (below). Leaves entering the group
// (the members of a joined group, added key packages, Update proposals, the committer's path
// leaf) are shown to the caller's `CredentialCheck`, which throws to refuse them.
//
// Errors: DecodeError for malformed bytes; ProtocolError for messages and proposals that break
// a rule; `WelcomeNotForUs` and `UnknownGroup` as below; std::invalid_argument for misuse.
// Nothing here locks: use a store and its groups from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "mls/errors.h"
#include "mls/framing.h"
#include "mls/messages.h"
#include "mls/store.h"
#include "mls/tree.h"

namespace mls {

// A Welcome that holds no group secrets for any key package kept in the store.
class WelcomeNotForUs : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store holds no group with that id.
class UnknownGroup : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Authentication Service's judgement of a leaf entering the group: throws to refuse it.
// An empty function accepts every credential.
using CredentialCheck = std::function<void(const Credential&, const SignaturePublicKey&)>;

// External pre-shared keys by psk_id.
using ExternalPsks = std::map<Bytes, Secret>;

// How many epochs' resumption_psk a member keeps, the current one included, unless the options
// of the step that starts an epoch say otherwise.
inline constexpr std::size_t default_kept_resumption_psks = 8;

struct Member {
  LeafIndex leaf;
  Credential credential;
  SignaturePublicKey signature_key;

  bool operator==(const Member&) const = default;
};

// The receiving keys of past epochs, so that an application message that a commit overtook can
// still be read. Merging a commit keeps the ending epoch's application ratchets (its handshake
// ratchets are spent first, so no handshake message of a past epoch is ever read) with its
// GroupContext, sender-data secret and members. A kept epoch is read while it is at most
// `epochs` behind the current one and less than `lifetime` has passed since the commit that
// ended it; after that its keys are deleted. Time is the caller's: `now` and `lifetime` in one
// unit of its choosing (the library has no clock). The default keeps nothing.
struct PastEpochs {
  std::uint64_t epochs = 0;
  std::uint64_t lifetime = 0;
  std::uint64_t now = 0;
};

// Keeps an own key package's private keys under its KeyPackageRef until a Welcome uses it;
// joining deletes them unless the package carries the last_resort extension.
void keep_key_package(Store& store, const KeyPackageBundle& bundle);
bool has_key_package(const Store& store, std::span<const std::uint8_t> key_package_ref);
void forget_key_package(Store& store, std::span<const std::uint8_t> key_package_ref);

// What a new group's creator brings.
struct NewGroup {
  Bytes group_id;
  std::uint16_t cipher_suite = 0;
  Credential credential;
  Capabilities capabilities;
  Lifetime lifetime;
  std::vector<Extension> extensions;  // the GroupContext extensions of epoch 0
  std::size_t kept_resumption_psks = default_kept_resumption_psks;
};

// How a handshake or application message goes out.
struct SendOptions {
  WireFormat wire_format = WireFormat::private_message;  // application data: private only
  Bytes authenticated_data;
  std::size_t padding = 0;  // zero bytes added to a PrivateMessage's content
};

struct CommitOptions {
  std::vector<KeyPackage> adds;
  std::vector<LeafIndex> removes;
  std::optional<std::vector<Extension>> extensions;  // a GroupContextExtensions proposal
  std::vector<Bytes> psk_ids;          // external PSKs to inject; their keys must be in `psks`
  const ExternalPsks* psks = nullptr;  // also for cached PSK proposals (left out when unknown)
  bool force_path = false;             // an UpdatePath even where none is required
  bool ratchet_tree_in_welcome = true;
  SendOptions send;
  CredentialCheck check_credential;
  std::optional<std::uint64_t> now;  // when given, added key packages must be within lifetime
  std::size_t kept_resumption_psks = default_kept_resumption_psks;  // in the epoch it starts
};

struct CommitResult {
  MLSMessage commit;
  std::optional<Welcome> welcome;  // when the commit adds members
};

struct ProcessOptions {
  CredentialCheck check_credential;
  const ExternalPsks* psks = nullptr;
  std::optional<std::uint64_t> now;
  SenderRatchetConfig sender_ratchet;  // for PrivateMessages
  std::size_t kept_resumption_psks = default_kept_resumption_psks;  // in a commit's next epoch
  PastEpochs past_epochs;  // which past epochs an application message may still be of
};

struct ApplicationMessage {
  LeafIndex sender;
  Bytes data;
  Bytes authenticated_data;
  std::uint64_t epoch = 0;  // the epoch it was sent in: the current one or a kept past one
  Member member;            // the sender as the members of that epoch name it
};

// A standalone proposal, validated and cached for the commits of this epoch.
struct CachedProposal {
  Bytes ref;  // ProposalRef
  LeafIndex sender;
  Proposal proposal;
};

// What a commit changes, in the commit's proposal order within each kind.
struct CommitView {
  LeafIndex committer;
  std::uint64_t epoch = 0;  // the epoch the commit was made in
  struct Added {
    KeyPackage key_package;
    LeafIndex leaf;  // where it lands
    LeafIndex proposer;
  };
  struct Removed {
    Member member;  // as it was before the commit
    LeafIndex proposer;
  };
  struct Updated {
    Member before;
    LeafNode leaf_node;
  };
  std::vector<Added> adds;
  std::vector<Removed> removes;
  std::vector<Updated> updates;
  // The committer's new leaf, when the commit has a path (its leaf before is the committer's
  // member entry of the epoch the commit was made in).
  std::optional<LeafNode> path_leaf;
  std::vector<PreSharedKeyId> psks;
  std::optional<std::vector<Extension>> new_extensions;  // set by a GroupContextExtensions
  std::vector<Extension> extensions;                     // the GroupContext's after the commit
  bool has_path = false;
  // Such a commit is checked up to its path: the member learns no secret of the new epoch, so
  // its confirmation tag can't be.
  bool removes_this_member = false;
};

namespace detail {
struct GroupState;
struct NextEpoch;
}  // namespace detail

// A received commit that passed every check, not yet merged. Merge it with Group::merge or
// drop it: dropping changes nothing (beyond the handshake generation its PrivateMessage used).
class StagedCommit {
 public:
  StagedCommit(StagedCommit&&) noexcept;
  StagedCommit& operator=(StagedCommit&&) noexcept;
  ~StagedCommit();

  const CommitView& view() const noexcept { return view_; }

 private:
  friend class Group;
  StagedCommit(CommitView view, std::unique_ptr<detail::NextEpoch> next);
  CommitView view_;
  std::unique_ptr<detail::NextEpoch> next_;
};

// A relayed copy of a commit this member made: still pending, or already merged in `epoch`.
struct OwnCommit {
  std::uint64_t epoch = 0;
  bool pending = false;
};

using Received = std::variant<ApplicationMessage, CachedProposal, StagedCommit, OwnCommit>;

struct JoinOptions {
  std::optional<RatchetTree> ratchet_tree;  // when the GroupInfo carries none
  const ExternalPsks* psks = nullptr;
  CredentialCheck check_credential;
  std::optional<std::uint64_t> now;  // when given, leaf lifetimes are checked against it
  std::size_t kept_resumption_psks = default_kept_resumption_psks;
};

// A Welcome that decrypted and passed every check, not yet joined.
class StagedWelcome {
 public:
  StagedWelcome(StagedWelcome&&) noexcept;
  StagedWelcome& operator=(StagedWelcome&&) noexcept;
  ~StagedWelcome();

  const GroupContext& context() const;
  const Bytes& group_id() const { return context().group_id; }
  std::uint64_t epoch() const { return context().epoch; }
  const std::vector<Extension>& extensions() const { return context().extensions; }
  LeafIndex sender() const;  // the GroupInfo's signer
  LeafIndex own_leaf() const;
  std::vector<Member> members() const;

 private:
  friend StagedWelcome stage_welcome(Store&, const Welcome&, const JoinOptions&);
  friend class Group;
  StagedWelcome();
  std::unique_ptr<detail::NextEpoch> next_;
  LeafIndex sender_;
  Bytes key_package_ref_;
  bool last_resort_ = false;
};

// Finds the key package the Welcome is for (WelcomeNotForUs when none is kept), decrypts its
// group secrets and GroupInfo and checks the GroupInfo's signature, the tree (from JoinOptions
// or the ratchet_tree extension) and the confirmation tag. Reads the store, writes nothing.
StagedWelcome stage_welcome(Store& store, const Welcome& welcome, const JoinOptions& options);

class Group {
 public:
  // Epoch 0 with this member alone. Throws std::invalid_argument when the store holds a group
  // of that id already.
  static Group create(Store& store, const NewGroup& group, const Secret& signature_private_key,
                      RandomSource& random);
  // Throws UnknownGroup.
  static Group load(Store& store, std::span<const std::uint8_t> group_id);
  static bool exists(const Store& store, std::span<const std::uint8_t> group_id);
  // Writes the group into the store and deletes the key package's private keys unless it is a
  // last-resort package. Refuses when the store holds an active group of that id.
  static Group join(Store& store, StagedWelcome&& welcome);

  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  const GroupContext& context() const;
  const Bytes& group_id() const { return context().group_id; }
  std::uint16_t cipher_suite() const { return context().cipher_suite; }
  std::uint64_t epoch() const { return context().epoch; }
  const std::vector<Extension>& extensions() const { return context().extensions; }
  const RatchetTree& tree() const;
  // False once a commit removed this member; then the context, tree and members can still be
  // read, and everything else refuses.
  bool active() const;
  LeafIndex own_leaf() const;
  std::vector<Member> members() const;  // in leaf order
  std::optional<Member> member(LeafIndex leaf) const;

  Secret epoch_authenticator() const;
  // MLS-Exporter(label, context, length) of the current epoch.
  Secret export_secret(std::string_view label, std::span<const std::uint8_t> context,
                       std::size_t length) const;

  // An application message as a PrivateMessage.
  MLSMessage encrypt(std::span<const std::uint8_t> plaintext, const Secret& signature_private_key,
                     RandomSource& random, const SendOptions& options = {});

  // A Remove proposal of `leaf` (this member's own leaf to leave), kept among the cached
  // proposals of the epoch.
  MLSMessage propose_remove(LeafIndex leaf, const Secret& signature_private_key,
                            RandomSource& random, const SendOptions& options = {});
  std::vector<CachedProposal> cached_proposals() const;

  // Builds a commit of the given proposals and every valid cached one, with an UpdatePath when
  // one is required or asked for, and keeps it as the pending commit. Refuses while another
  // commit is pending.
  CommitResult commit(const CommitOptions& options, const Secret& signature_private_key,
                      RandomSource& random);
  bool has_pending_commit() const;
  // Move to the pending commit's epoch, or drop it. Both give false when none is pending.
  // Merging keeps the ending epoch's receiving keys as `kept` says.
  bool merge_pending_commit(const PastEpochs& kept = {});
  bool clear_pending_commit();

  // A PublicMessage or PrivateMessage of this group's current epoch: application data, a
  // proposal (validated and cached), a commit (validated and staged, not merged), or a relayed
  // copy of an own commit. A PrivateMessage of application data may also be of a past epoch
  // that `options.past_epochs` still keeps.
  Received process(const MLSMessage& message, const ProcessOptions& options = {});
  // Moves to the staged commit's epoch, keeping the ending epoch's receiving keys as `kept`
  // says; after a commit that removed this member the group is inactive and keeps none.
  // Refuses a commit staged for another group or epoch.
  void merge(StagedCommit&& commit, const PastEpochs& kept = {});
  // Deletes the keys of past epochs that `kept` no longer keeps.
  void forget_past_epochs(const PastEpochs& kept);

 private:
  Group(Store& store, std::unique_ptr<detail::GroupState> state);
  void require_active() const;
  void install(detail::NextEpoch&& next, const PastEpochs& kept);
  Received process_past(const PrivateMessage& message, const ProcessOptions& options);

  Store* store_;
  std::unique_ptr<detail::GroupState> state_;
};

}  // namespace mls
