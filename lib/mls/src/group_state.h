// The group module's inside: one epoch's state, its stored form and store keys, and the
// proposal, commit and Welcome steps that group.cpp strings together. Not installed; only the
// group*.cpp files and white-box tests include it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "mls/group.h"
#include "mls/key_schedule.h"
#include "mls/treekem.h"

namespace mls::detail {

// One epoch as this member holds it.
struct GroupState {
  GroupContext context;
  RatchetTree tree;
  LeafIndex own_leaf;
  bool active = true;
  Bytes interim_transcript_hash;
  // The epoch secrets still needed once the epoch has begun.
  Secret sender_data_secret;
  Secret exporter_secret;
  Secret membership_key;
  Secret epoch_authenticator;
  Secret init_secret;
  // resumption_psk of this epoch and the few before it, oldest first, for resumption PSKs.
  struct ResumptionSecret {
    std::uint64_t epoch = 0;
    Secret secret;
  };
  std::vector<ResumptionSecret> resumption_psks;
  std::optional<TreeKemPrivate> keys;  // none once inactive

  const CipherSuite& suite() const { return CipherSuite::get(context.cipher_suite); }
};

// The epoch a commit or a Welcome leads to, before it is written.
struct NextEpoch {
  GroupState state;
  Secret encryption_secret;  // the root of the epoch's secret tree (empty when inactive)
  Bytes message_digest;      // own commits: Hash of the message body, to know relayed copies
};

// ---- Stored form (group_state.cpp) ----------------------------------------------------------

Bytes state_key(std::span<const std::uint8_t> group_id);
Bytes secret_tree_key(std::span<const std::uint8_t> group_id);
Bytes proposals_key(std::span<const std::uint8_t> group_id);
Bytes pending_commit_key(std::span<const std::uint8_t> group_id);
// The pending commit's message digest on its own, so that checking a received message against
// it doesn't read the whole pending epoch.
Bytes pending_digest_key(std::span<const std::uint8_t> group_id);
Bytes own_commits_key(std::span<const std::uint8_t> group_id);
Bytes past_epochs_key(std::span<const std::uint8_t> group_id);
Bytes key_package_key(std::span<const std::uint8_t> ref);

// A stored value, moved into a Secret (the store's copy is the caller's).
std::optional<Secret> read_record(const Store& store, std::span<const std::uint8_t> key);

Secret encode_state(const GroupState& state);
GroupState decode_state(std::span<const std::uint8_t> data);
Secret encode_next_epoch(const NextEpoch& next);
NextEpoch decode_next_epoch(std::span<const std::uint8_t> data);

// Cached standalone proposals of the current epoch, with the digest of the message that
// brought each, so that a second copy of that message is known.
struct StoredProposal {
  CachedProposal cached;
  Bytes message_digest;
};
std::vector<StoredProposal> load_proposals(const Store& store, std::span<const std::uint8_t> id);
void save_proposals(Store& store, std::span<const std::uint8_t> id,
                    const std::vector<StoredProposal>& proposals);

// Digests of the own commits merged in recent epochs: (epoch made in, digest).
struct OwnCommitRecord {
  std::uint64_t epoch = 0;
  Bytes digest;
};
// How many epochs back a relayed own commit is still recognised.
inline constexpr std::uint64_t own_commit_epochs = 16;
std::vector<OwnCommitRecord> load_own_commits(const Store& store, std::span<const std::uint8_t> id);
void save_own_commits(Store& store, std::span<const std::uint8_t> id,
                      const std::vector<OwnCommitRecord>& records);

// The receiving side of an ended epoch (see `PastEpochs`), oldest first in its list.
struct PastEpoch {
  std::uint64_t ended = 0;  // the caller's time when the commit that ended it was merged
  GroupContext context;     // its epoch is the one kept
  std::vector<Member> members;
  Secret sender_data_secret;
  Secret secret_tree;  // SecretTree::encode, with every handshake ratchet spent
};
std::vector<PastEpoch> load_past_epochs(const Store& store, std::span<const std::uint8_t> id);
void save_past_epochs(Store& store, std::span<const std::uint8_t> id,
                      const std::vector<PastEpoch>& epochs);
// Whether `kept` still keeps `past` while the group is at `current`.
bool still_kept(const PastEpoch& past, std::uint64_t current, const PastEpochs& kept);

struct KeptKeyPackage {
  KeyPackage key_package;
  Secret init_private_key;
  Secret encryption_private_key;
};
std::optional<KeptKeyPackage> load_key_package(const Store& store,
                                               std::span<const std::uint8_t> ref);
bool last_resort(const KeyPackage& key_package);

// ---- Proposals (group_proposals.cpp) --------------------------------------------------------

// The rules a leaf entering the group is checked by.
struct AdmitRules {
  const CredentialCheck* check_credential = nullptr;
  std::optional<std::uint64_t> now;
};

// One proposal of a commit's list, resolved, with whoever proposed it.
struct ListedProposal {
  Proposal proposal;
  LeafIndex sender;
};

// The list applied to a copy of the epoch (section 12.3 order), with what it changed.
struct AppliedProposals {
  RatchetTree tree;
  std::vector<Extension> extensions;
  std::vector<LeafIndex> new_members;  // the Adds' leaves, in proposal order
  std::vector<PreSharedKeyId> psks;
  bool path_required = false;
  CommitView view;  // adds, removes, updates, psks, new_extensions, removes_this_member
};

// A standalone proposal by `sender` that could go into a commit of this epoch.
void validate_proposal(const GroupState& state, const Proposal& proposal, LeafIndex sender,
                       const AdmitRules& rules);
// Section 12.2 validation of the whole list for a commit by `committer`, then section 12.3.
// Throws ProtocolError naming the first rule broken.
AppliedProposals apply_proposals(const GroupState& state, std::span<const ListedProposal> list,
                                 LeafIndex committer, const AdmitRules& rules);
// Every leaf of `tree` supports the GroupContext extensions (their non-default types and the
// required_capabilities).
void check_group_support(const RatchetTree& tree, const std::vector<Extension>& extensions);
// Leaf node rules for the group's required_capabilities among `extensions`.
LeafNodeRules leaf_rules(std::span<const std::uint8_t> group_id,
                         const std::vector<Extension>& extensions);
// The key of a pre-shared key: an external one from `psks`, a resumption one (usage
// application) of this group's kept epochs from `state`; none when unknown.
std::optional<Secret> find_psk(const PreSharedKeyId& id, const ExternalPsks* psks,
                               const GroupState* state);
// The keys of the pre-shared keys named, in order; throws ProtocolError for an unknown one.
std::vector<Psk> resolve_psks(const std::vector<PreSharedKeyId>& ids, const ExternalPsks* psks,
                              const GroupState* state);

Bytes proposal_ref(const CipherSuite& suite, const AuthenticatedContent& content);

// ---- Messages (group.cpp) --------------------------------------------------------------------

// A signed content as the MLSMessage `options` asks for; a PrivateMessage takes the next
// generation of `secret_tree`.
MLSMessage protect_content(const GroupState& state, SecretTree* secret_tree,
                           const AuthenticatedContent& content, const SendOptions& options,
                           RandomSource& random);

// ---- Commits (group_commit.cpp) -------------------------------------------------------------

struct BuiltCommit {
  CommitResult result;
  NextEpoch next;
};
BuiltCommit build_commit(const GroupState& state, SecretTree* secret_tree,
                         const std::vector<StoredProposal>& cached, const CommitOptions& options,
                         const Secret& signature_private_key, RandomSource& random);

struct ReceivedCommit {
  CommitView view;
  NextEpoch next;
};
ReceivedCommit stage_commit(const GroupState& state, const AuthenticatedContent& content,
                            const std::vector<StoredProposal>& cached,
                            const ProcessOptions& options);

// ---- Welcome (group_welcome.cpp) ------------------------------------------------------------

// The Welcome of an own commit: the GroupInfo of the new epoch signed by this member and the
// group secrets for each added member.
Welcome make_welcome(const NextEpoch& next, const NewEpoch& secrets,
                     const std::vector<CommitView::Added>& adds, const PendingPath* path,
                     const std::vector<PreSharedKeyId>& psks, bool with_tree,
                     const Bytes& confirmation_tag, const Secret& signature_private_key,
                     RandomSource& random);

}  // namespace mls::detail
