// The Group handle: creation (RFC 9420 section 11), loading and writing the stored state,
// application messages and Remove proposals, processing received messages (section 6 and
// 12.4.2), the pending own commit and merging a new epoch, and the exporter (8.5).
#include "mls/group.h"

#include <algorithm>
#include <string>

#include "group_state.h"
#include "mls/transcript.h"

namespace mls {

using detail::GroupState;
using detail::NextEpoch;

namespace {

[[noreturn]] void refuse(const std::string& why) { throw ProtocolError("mls: " + why); }

SecretTree load_secret_tree(const Store& store, const GroupState& state) {
  const auto record = detail::read_record(store, detail::secret_tree_key(state.context.group_id));
  if (!record) throw DecodeError("mls: stored group without its secret tree");
  return SecretTree::decode(state.suite(), record->view());
}

void save_secret_tree(Store& store, const GroupState& state, const SecretTree& tree) {
  store.put(detail::secret_tree_key(state.context.group_id), tree.encode().view());
}

void refuse_sender(const Sender& sender) {
  switch (sender.type) {
    case SenderType::member:
      return;
    case SenderType::external:
      refuse("external senders aren't supported");
    default:
      refuse("new members joining on their own aren't supported");
  }
}

}  // namespace

MLSMessage detail::protect_content(const GroupState& state, SecretTree* secret_tree,
                                   const AuthenticatedContent& content, const SendOptions& options,
                                   RandomSource& random) {
  const auto& suite = state.suite();
  MLSMessage message;
  message.wire_format = options.wire_format;
  if (options.wire_format == WireFormat::public_message) {
    message.body =
        encode_public_message(protect_public(suite, content, state.membership_key, state.context));
  } else if (options.wire_format == WireFormat::private_message) {
    message.body = encode_private_message(protect_private(
        suite, *secret_tree, state.sender_data_secret, content, options.padding, random));
  } else {
    throw std::invalid_argument("mls: messages travel as PublicMessage or PrivateMessage");
  }
  return message;
}

// ---- StagedCommit ---------------------------------------------------------------------------

StagedCommit::StagedCommit(CommitView view, std::unique_ptr<NextEpoch> next)
    : view_(std::move(view)), next_(std::move(next)) {}
StagedCommit::StagedCommit(StagedCommit&&) noexcept = default;
StagedCommit& StagedCommit::operator=(StagedCommit&&) noexcept = default;
StagedCommit::~StagedCommit() = default;

// ---- Loading and creating -------------------------------------------------------------------

Group::Group(Store& store, std::unique_ptr<GroupState> state)
    : store_(&store), state_(std::move(state)) {}
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

bool Group::exists(const Store& store, std::span<const std::uint8_t> group_id) {
  return store.contains(detail::state_key(group_id));
}

Group Group::load(Store& store, std::span<const std::uint8_t> group_id) {
  const auto record = detail::read_record(store, detail::state_key(group_id));
  if (!record) throw UnknownGroup("mls: unknown group");
  return Group(store, std::make_unique<GroupState>(detail::decode_state(record->view())));
}

Group Group::create(Store& store, const NewGroup& group, const Secret& signature_private_key,
                    RandomSource& random) {
  if (exists(store, group.group_id))
    throw std::invalid_argument("mls: the store holds a group of that id already");
  const auto& suite = CipherSuite::get(group.cipher_suite);

  KeyPair encryption = suite.hpke_key_pair(random);
  LeafNode leaf;
  leaf.encryption_key.data = encryption.public_key;
  leaf.signature_key.data = suite.signature_public_key(signature_private_key);
  leaf.credential = group.credential;
  leaf.capabilities = group.capabilities;
  leaf.source = LeafNodeSource::key_package;
  leaf.lifetime = group.lifetime;
  leaf.sign(suite, signature_private_key, group.group_id, LeafIndex{0});

  auto state = std::make_unique<GroupState>();
  state->tree = RatchetTree(leaf);
  LeafNodeRules rules = detail::leaf_rules(group.group_id, group.extensions);
  rules.leaf = LeafIndex{0};
  validate_leaf_node(suite, state->tree, leaf, rules);
  detail::check_group_support(state->tree, group.extensions);

  GroupContext& context = state->context;
  context.cipher_suite = suite.id();
  context.group_id = group.group_id;
  context.epoch = 0;
  context.tree_hash = state->tree.tree_hash(suite);
  context.extensions = group.extensions;
  const NewEpoch epoch = first_epoch(suite, context, random);
  // Section 11: the interim transcript hash of epoch 0 follows from a confirmation tag over
  // the empty confirmed transcript hash.
  state->interim_transcript_hash = interim_transcript_hash(
      suite, {}, confirmation_tag(suite, epoch.secrets.confirmation_key, {}));
  state->own_leaf = LeafIndex{0};
  state->sender_data_secret = epoch.secrets.sender_data_secret;
  state->exporter_secret = epoch.secrets.exporter_secret;
  state->membership_key = epoch.secrets.membership_key;
  state->epoch_authenticator = epoch.secrets.epoch_authenticator;
  state->init_secret = epoch.secrets.init_secret;
  if (group.kept_resumption_psks > 0)
    state->resumption_psks.push_back({0, epoch.secrets.resumption_psk});
  state->keys = TreeKemPrivate(suite, LeafIndex{0}, std::move(encryption.private_key));

  save_secret_tree(store, *state, SecretTree(suite, epoch.secrets.encryption_secret, 1));
  store.put(detail::state_key(context.group_id), detail::encode_state(*state).view());
  return Group(store, std::move(state));
}

Group Group::join(Store& store, StagedWelcome&& welcome) {
  if (!welcome.next_) throw std::invalid_argument("mls: that welcome was used already");
  const Bytes group_id = welcome.group_id();
  if (const auto record = detail::read_record(store, detail::state_key(group_id)))
    if (detail::decode_state(record->view()).active) refuse("this member is in that group already");
  store.erase(detail::own_commits_key(group_id));
  Group group(store, std::make_unique<GroupState>());
  group.install(std::move(*welcome.next_), {});
  welcome.next_.reset();
  if (!welcome.last_resort_) forget_key_package(store, welcome.key_package_ref_);
  return group;
}

// Writes a new epoch: its state and secret tree, the receiving keys of the ending epoch and
// of the past ones `kept` still keeps, and the end of the old epoch's proposals and pending
// commit.
void Group::install(NextEpoch&& next, const PastEpochs& kept) {
  const Bytes group_id = next.state.context.group_id;
  if (next.state.active && kept.epochs > 0 && state_->context.group_id == group_id) {
    auto past = detail::load_past_epochs(*store_, group_id);
    SecretTree tree = load_secret_tree(*store_, *state_);
    tree.spend_handshake_ratchets();
    detail::PastEpoch ending;
    ending.ended = kept.now;
    ending.context = state_->context;
    ending.members = members();
    ending.sender_data_secret = state_->sender_data_secret;
    ending.secret_tree = tree.encode();
    past.push_back(std::move(ending));
    std::erase_if(past, [&](const detail::PastEpoch& p) {
      return !detail::still_kept(p, next.state.context.epoch, kept);
    });
    detail::save_past_epochs(*store_, group_id, past);
  } else {
    store_->erase(detail::past_epochs_key(group_id));
  }
  if (next.state.active) {
    const SecretTree tree(next.state.suite(), next.encryption_secret, next.state.tree.leaf_count());
    save_secret_tree(*store_, next.state, tree);
  } else {
    store_->erase(detail::secret_tree_key(group_id));
    store_->erase(detail::own_commits_key(group_id));
  }
  store_->put(detail::state_key(group_id), detail::encode_state(next.state).view());
  store_->erase(detail::proposals_key(group_id));
  store_->erase(detail::pending_commit_key(group_id));
  store_->erase(detail::pending_digest_key(group_id));
  *state_ = std::move(next.state);
}

// ---- Accessors ------------------------------------------------------------------------------

const GroupContext& Group::context() const { return state_->context; }
const RatchetTree& Group::tree() const { return state_->tree; }
bool Group::active() const { return state_->active; }
LeafIndex Group::own_leaf() const { return state_->own_leaf; }

void Group::require_active() const {
  if (!state_->active) refuse("this member was removed from the group");
}

std::optional<Member> Group::member(LeafIndex leaf) const {
  if (leaf.value >= state_->tree.leaf_count()) return std::nullopt;
  const LeafNode* node = state_->tree.leaf_node(leaf);
  if (!node) return std::nullopt;
  return Member{leaf, node->credential, node->signature_key};
}

std::vector<Member> Group::members() const {
  std::vector<Member> out;
  for (std::uint32_t i = 0; i < state_->tree.leaf_count(); ++i)
    if (auto m = member(LeafIndex{i})) out.push_back(std::move(*m));
  return out;
}

Secret Group::epoch_authenticator() const {
  require_active();
  return state_->epoch_authenticator;
}

Secret Group::export_secret(std::string_view label, std::span<const std::uint8_t> context,
                            std::size_t length) const {
  require_active();
  return mls_exporter(state_->suite(), state_->exporter_secret, label, context, length);
}

// ---- Sending --------------------------------------------------------------------------------

MLSMessage Group::encrypt(std::span<const std::uint8_t> plaintext,
                          const Secret& signature_private_key, RandomSource& random,
                          const SendOptions& options) {
  require_active();
  if (options.wire_format != WireFormat::private_message)
    throw std::invalid_argument("mls: application data travels only as a PrivateMessage");
  const auto& suite = state_->suite();
  FramedContent content;
  content.group_id = state_->context.group_id;
  content.epoch = state_->context.epoch;
  content.sender = Sender::member(state_->own_leaf);
  content.authenticated_data = options.authenticated_data;
  content.content_type = ContentType::application;
  content.content.assign(plaintext.begin(), plaintext.end());
  const AuthenticatedContent signed_content =
      sign_content(suite, WireFormat::private_message, std::move(content), signature_private_key,
                   &state_->context);
  SecretTree tree = load_secret_tree(*store_, *state_);
  MLSMessage message = detail::protect_content(*state_, &tree, signed_content, options, random);
  save_secret_tree(*store_, *state_, tree);
  return message;
}

MLSMessage Group::propose_remove(LeafIndex leaf, const Secret& signature_private_key,
                                 RandomSource& random, const SendOptions& options) {
  require_active();
  const auto& suite = state_->suite();
  const Proposal proposal{RemoveProposal{leaf}};
  detail::validate_proposal(*state_, proposal, state_->own_leaf, {});
  FramedContent content;
  content.group_id = state_->context.group_id;
  content.epoch = state_->context.epoch;
  content.sender = Sender::member(state_->own_leaf);
  content.authenticated_data = options.authenticated_data;
  content.content_type = ContentType::proposal;
  content.content = encode_proposal(proposal);
  const AuthenticatedContent signed_content = sign_content(
      suite, options.wire_format, std::move(content), signature_private_key, &state_->context);

  std::optional<SecretTree> tree;
  if (options.wire_format == WireFormat::private_message) tree = load_secret_tree(*store_, *state_);
  MLSMessage message =
      detail::protect_content(*state_, tree ? &*tree : nullptr, signed_content, options, random);
  if (tree) save_secret_tree(*store_, *state_, *tree);

  auto cached = detail::load_proposals(*store_, state_->context.group_id);
  cached.push_back({{detail::proposal_ref(suite, signed_content), state_->own_leaf, proposal},
                    suite.hash(message.body)});
  detail::save_proposals(*store_, state_->context.group_id, cached);
  return message;
}

std::vector<CachedProposal> Group::cached_proposals() const {
  std::vector<CachedProposal> out;
  for (auto& p : detail::load_proposals(*store_, state_->context.group_id))
    out.push_back(std::move(p.cached));
  return out;
}

// ---- Own commits ----------------------------------------------------------------------------

CommitResult Group::commit(const CommitOptions& options, const Secret& signature_private_key,
                           RandomSource& random) {
  require_active();
  if (has_pending_commit()) refuse("a commit is pending already; merge or clear it first");
  const auto cached = detail::load_proposals(*store_, state_->context.group_id);
  std::optional<SecretTree> tree;
  if (options.send.wire_format == WireFormat::private_message)
    tree = load_secret_tree(*store_, *state_);
  detail::BuiltCommit built = detail::build_commit(*state_, tree ? &*tree : nullptr, cached,
                                                   options, signature_private_key, random);
  if (tree) save_secret_tree(*store_, *state_, *tree);
  store_->put(detail::pending_commit_key(state_->context.group_id),
              detail::encode_next_epoch(built.next).view());
  store_->put(detail::pending_digest_key(state_->context.group_id), built.next.message_digest);
  return std::move(built.result);
}

bool Group::has_pending_commit() const {
  return store_->contains(detail::pending_commit_key(state_->context.group_id));
}

bool Group::merge_pending_commit(const PastEpochs& kept) {
  require_active();
  const Bytes group_id = state_->context.group_id;
  const auto record = detail::read_record(*store_, detail::pending_commit_key(group_id));
  if (!record) return false;
  NextEpoch next = detail::decode_next_epoch(record->view());
  if (next.state.context.epoch != state_->context.epoch + 1)
    throw DecodeError("mls: stored pending commit of another epoch");

  // Remember the commit, so that a relayed copy of it is known after the group moved on.
  auto records = detail::load_own_commits(*store_, group_id);
  records.push_back({state_->context.epoch, next.message_digest});
  std::erase_if(records, [&](const detail::OwnCommitRecord& r) {
    return r.epoch + detail::own_commit_epochs <= next.state.context.epoch;
  });
  install(std::move(next), kept);
  detail::save_own_commits(*store_, group_id, records);
  return true;
}

bool Group::clear_pending_commit() {
  if (!has_pending_commit()) return false;
  store_->erase(detail::pending_commit_key(state_->context.group_id));
  store_->erase(detail::pending_digest_key(state_->context.group_id));
  return true;
}

// ---- Receiving ------------------------------------------------------------------------------

Received Group::process(const MLSMessage& message, const ProcessOptions& options) {
  require_active();
  const auto& suite = state_->suite();
  const Bytes& group_id = state_->context.group_id;
  if (message.version != protocol_version_mls10) refuse("message of another protocol version");
  if (message.wire_format != WireFormat::public_message &&
      message.wire_format != WireFormat::private_message)
    refuse("not a handshake or application message");

  // A copy of something this member sent or already has.
  const Bytes digest = suite.hash(message.body);
  if (store_->get(detail::pending_digest_key(group_id)) == digest)
    return OwnCommit{state_->context.epoch, true};
  for (const auto& record : detail::load_own_commits(*store_, group_id))
    if (record.digest == digest) return OwnCommit{record.epoch, false};
  auto cached = detail::load_proposals(*store_, group_id);
  for (const auto& p : cached)
    if (p.message_digest == digest) return p.cached;

  const auto check_epoch = [&](const Bytes& id, std::uint64_t epoch) {
    if (id != group_id) refuse("message for another group");
    if (epoch != state_->context.epoch)
      refuse("message of epoch " + std::to_string(epoch) + "; the group is at epoch " +
             std::to_string(state_->context.epoch));
  };
  const SignatureKeyLookup signature_key = [&](const FramedContent& c) {
    refuse_sender(c.sender);
    if (c.sender.leaf.value >= state_->tree.leaf_count() || !state_->tree.leaf_node(c.sender.leaf))
      refuse("message from a leaf that isn't a member");
    return state_->tree.leaf_node(c.sender.leaf)->signature_key.data;
  };

  AuthenticatedContent content;
  if (message.wire_format == WireFormat::public_message) {
    const PublicMessage m = decode_public_message(message.body);
    check_epoch(m.content.group_id, m.content.epoch);
    refuse_sender(m.content.sender);
    if (m.content.content_type == ContentType::application)
      refuse("application data in a PublicMessage");
    content = unprotect_public(suite, m, state_->membership_key, state_->context, signature_key);
  } else {
    const PrivateMessage m = decode_private_message(message.body);
    if (m.group_id == group_id && m.epoch < state_->context.epoch) return process_past(m, options);
    check_epoch(m.group_id, m.epoch);
    SecretTree tree = load_secret_tree(*store_, *state_);
    tree.configure(options.sender_ratchet);
    content = unprotect_private(suite, tree, state_->sender_data_secret, m, state_->context,
                                signature_key);
    save_secret_tree(*store_, *state_, tree);
  }
  const LeafIndex sender = content.content.sender.leaf;

  switch (content.content.content_type) {
    case ContentType::application:
      return ApplicationMessage{sender, std::move(content.content.content),
                                std::move(content.content.authenticated_data),
                                state_->context.epoch, *member(sender)};
    case ContentType::proposal: {
      Proposal proposal = decode_proposal(content.content.content);
      detail::validate_proposal(*state_, proposal, sender,
                                {&options.check_credential, options.now});
      CachedProposal out{detail::proposal_ref(suite, content), sender, std::move(proposal)};
      const auto known = std::find_if(cached.begin(), cached.end(),
                                      [&](const auto& p) { return p.cached.ref == out.ref; });
      if (known == cached.end()) {
        cached.push_back({out, digest});
        detail::save_proposals(*store_, group_id, cached);
      }
      return out;
    }
    case ContentType::commit: {
      if (sender == state_->own_leaf)
        throw UnknownOwnCommit("mls: a commit from this member's leaf that it didn't make");
      detail::ReceivedCommit staged = detail::stage_commit(*state_, content, cached, options);
      return StagedCommit(std::move(staged.view),
                          std::make_unique<NextEpoch>(std::move(staged.next)));
    }
  }
  refuse("unknown content type");
}

// An application message of a past epoch, read with that epoch's kept keys: its sender
// data, ratchets, members and GroupContext. A handshake message of a past epoch is never read.
Received Group::process_past(const PrivateMessage& message, const ProcessOptions& options) {
  const Bytes& group_id = state_->context.group_id;
  const std::uint64_t current = state_->context.epoch;
  if (message.content_type != ContentType::application)
    refuse("handshake message of past epoch " + std::to_string(message.epoch));
  auto past = detail::load_past_epochs(*store_, group_id);
  const std::size_t had = past.size();
  std::erase_if(past, [&](const detail::PastEpoch& p) {
    return !detail::still_kept(p, current, options.past_epochs);
  });
  if (past.size() != had) detail::save_past_epochs(*store_, group_id, past);
  const auto kept = std::find_if(past.begin(), past.end(), [&](const detail::PastEpoch& p) {
    return p.context.epoch == message.epoch;
  });
  if (kept == past.end())
    refuse("message of epoch " + std::to_string(message.epoch) +
           "; the group is at epoch " + std::to_string(current));

  SecretTree tree = SecretTree::decode(state_->suite(), kept->secret_tree.view());
  tree.configure(options.sender_ratchet);
  const Member* from = nullptr;
  const SignatureKeyLookup signature_key = [&](const FramedContent& c) {
    refuse_sender(c.sender);
    for (const Member& m : kept->members) {
      if (m.leaf != c.sender.leaf) continue;
      from = &m;
      return m.signature_key.data;
    }
    refuse("message from a leaf that wasn't a member in its epoch");
  };
  AuthenticatedContent content = unprotect_private(
      state_->suite(), tree, kept->sender_data_secret, message, kept->context, signature_key);
  kept->secret_tree = tree.encode();
  detail::save_past_epochs(*store_, group_id, past);
  return ApplicationMessage{content.content.sender.leaf, std::move(content.content.content),
                            std::move(content.content.authenticated_data), message.epoch, *from};
}

void Group::merge(StagedCommit&& commit, const PastEpochs& kept) {
  require_active();
  if (!commit.next_ || commit.next_->state.context.group_id != state_->context.group_id ||
      commit.view_.epoch != state_->context.epoch)
    throw std::invalid_argument("mls: that commit was staged for another group or epoch");
  install(std::move(*commit.next_), kept);
  commit.next_.reset();
}

void Group::forget_past_epochs(const PastEpochs& kept) {
  const Bytes& group_id = state_->context.group_id;
  auto past = detail::load_past_epochs(*store_, group_id);
  const std::size_t had = past.size();
  std::erase_if(past, [&](const detail::PastEpoch& p) {
    return !detail::still_kept(p, state_->context.epoch, kept);
  });
  if (past.size() != had) detail::save_past_epochs(*store_, group_id, past);
}

}  // namespace mls
