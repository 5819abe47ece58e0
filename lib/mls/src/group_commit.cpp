// Commits (RFC 9420 section 12.4): building an own commit with its UpdatePath, confirmation tag
// and Welcome (12.4.1), and checking a received one down to its confirmation tag (12.4.2).
// Both end in the NextEpoch the group moves to when the commit is merged.
#include <algorithm>
#include <set>
#include <string>

#include "group_state.h"
#include "mls/transcript.h"

namespace mls::detail {
namespace {

[[noreturn]] void refuse(const std::string& why) { throw ProtocolError("mls: " + why); }

// The epoch's state once its secrets are known.
GroupState next_state(const GroupState& state, GroupContext context, RatchetTree tree,
                      TreeKemPrivate keys, const EpochSecrets& secrets,
                      const Bytes& confirmation_tag, std::size_t kept_resumption_psks) {
  GroupState next;
  const auto& suite = state.suite();
  next.interim_transcript_hash =
      interim_transcript_hash(suite, context.confirmed_transcript_hash, confirmation_tag);
  next.context = std::move(context);
  next.tree = std::move(tree);
  next.own_leaf = state.own_leaf;
  next.active = true;
  next.sender_data_secret = secrets.sender_data_secret;
  next.exporter_secret = secrets.exporter_secret;
  next.membership_key = secrets.membership_key;
  next.epoch_authenticator = secrets.epoch_authenticator;
  next.init_secret = secrets.init_secret;
  next.resumption_psks = state.resumption_psks;
  next.resumption_psks.push_back({next.context.epoch, secrets.resumption_psk});
  const std::size_t drop = next.resumption_psks.size() > kept_resumption_psks
                               ? next.resumption_psks.size() - kept_resumption_psks
                               : 0;
  next.resumption_psks.erase(next.resumption_psks.begin(),
                             next.resumption_psks.begin() + static_cast<std::ptrdiff_t>(drop));
  next.keys = std::move(keys);
  return next;
}

// The cached proposals an own commit takes in by reference: every one that is still valid
// beside the commit's own, preferring Removes over Updates of the same leaf and skipping
// duplicates, this member's own removal (a committer never removes itself) and PSKs whose key
// the caller didn't give.
std::vector<const StoredProposal*> usable_cached(const GroupState& state,
                                                 const std::vector<StoredProposal>& cached,
                                                 const CommitOptions& options) {
  std::set<std::uint32_t> changed;  // leaves the commit updates or removes already
  for (auto leaf : options.removes) changed.insert(leaf.value);
  std::set<Bytes> signature_keys;
  for (const auto& kp : options.adds) signature_keys.insert(kp.leaf_node.signature_key.data);
  std::set<Bytes> psk_ids(options.psk_ids.begin(), options.psk_ids.end());
  bool extensions = options.extensions.has_value();

  std::vector<bool> take(cached.size(), false);
  // Removes first, so that an Update of a removed leaf is the one left out.
  for (std::size_t i = 0; i < cached.size(); ++i) {
    const auto* p = std::get_if<RemoveProposal>(&cached[i].cached.proposal.body);
    if (!p || p->removed == state.own_leaf) continue;
    take[i] = changed.insert(p->removed.value).second;
  }
  for (std::size_t i = 0; i < cached.size(); ++i) {
    const auto& c = cached[i].cached;
    if (std::holds_alternative<RemoveProposal>(c.proposal.body)) continue;
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, UpdateProposal>) {
            take[i] = c.sender != state.own_leaf && changed.insert(c.sender.value).second;
          } else if constexpr (std::is_same_v<P, AddProposal>) {
            take[i] = signature_keys.insert(p.key_package.leaf_node.signature_key.data).second;
          } else if constexpr (std::is_same_v<P, PreSharedKeyProposal>) {
            const auto* external = std::get_if<ExternalPsk>(&p.psk.psk);
            take[i] = find_psk(p.psk, options.psks, &state) &&
                      (!external || psk_ids.insert(external->psk_id).second);
          } else if constexpr (std::is_same_v<P, GroupContextExtensionsProposal>) {
            take[i] = !extensions;
            extensions = true;
          }
        },
        c.proposal.body);
  }
  std::vector<const StoredProposal*> out;
  for (std::size_t i = 0; i < cached.size(); ++i)
    if (take[i]) out.push_back(&cached[i]);
  return out;
}

}  // namespace

BuiltCommit build_commit(const GroupState& state, SecretTree* secret_tree,
                         const std::vector<StoredProposal>& cached, const CommitOptions& options,
                         const Secret& signature_private_key, RandomSource& random) {
  const auto& suite = state.suite();
  const LeafIndex me = state.own_leaf;
  const auto wire_format = options.send.wire_format;
  if (wire_format != WireFormat::public_message && wire_format != WireFormat::private_message)
    throw std::invalid_argument("mls: a commit travels as a PublicMessage or PrivateMessage");
  if (suite.signature_public_key(signature_private_key) !=
      state.tree.leaf_node(me)->signature_key.data)
    throw std::invalid_argument("mls: that signature key isn't this member's");

  // The proposals: the caller's by value, then the cached ones by reference.
  Commit commit;
  std::vector<ListedProposal> list;
  const auto by_value = [&](Proposal p) {
    commit.proposals.push_back(ProposalOrRef{p});
    list.push_back({std::move(p), me});
  };
  for (const auto& kp : options.adds) by_value(Proposal{AddProposal{kp}});
  for (auto leaf : options.removes) by_value(Proposal{RemoveProposal{leaf}});
  if (options.extensions) by_value(Proposal{GroupContextExtensionsProposal{*options.extensions}});
  for (const auto& id : options.psk_ids) {
    PreSharedKeyId psk{ExternalPsk{id}, Bytes(suite.hash_size())};
    random.fill(psk.psk_nonce);
    by_value(Proposal{PreSharedKeyProposal{std::move(psk)}});
  }
  for (const StoredProposal* c : usable_cached(state, cached, options)) {
    commit.proposals.push_back(ProposalOrRef{c->cached.ref});
    list.push_back({c->cached.proposal, c->cached.sender});
  }

  const AdmitRules rules{&options.check_credential, options.now};
  AppliedProposals applied = apply_proposals(state, list, me, rules);
  const std::vector<Psk> psks = resolve_psks(applied.psks, options.psks, &state);

  RatchetTree tree = std::move(applied.tree);
  TreeKemPrivate keys = *state.keys;
  GroupContext context = state.context;
  context.epoch += 1;
  context.extensions = applied.extensions;
  Secret commit_secret = zero_secret(suite);
  std::optional<PendingPath> path;
  if (applied.path_required || options.force_path) {
    path = prepare_update_path(suite, tree, me, *tree.leaf_node(me), signature_private_key,
                               context.group_id, random);
    context.tree_hash = tree.tree_hash(suite);
    commit.path = encrypt_update_path(suite, tree, *path, encode_group_context(context),
                                      applied.new_members, random);
    commit_secret = path->commit_secret;
    keys = path->keys;
  } else {
    context.tree_hash = tree.tree_hash(suite);
    keys.prune(tree);
  }

  FramedContent content;
  content.group_id = state.context.group_id;
  content.epoch = state.context.epoch;
  content.sender = Sender::member(me);
  content.authenticated_data = options.send.authenticated_data;
  content.content_type = ContentType::commit;
  content.content = encode_commit(commit);
  AuthenticatedContent signed_content =
      sign_content(suite, wire_format, std::move(content), signature_private_key, &state.context);

  context.confirmed_transcript_hash =
      confirmed_transcript_hash(suite, state.interim_transcript_hash, signed_content);
  const NewEpoch epoch =
      advance_epoch(suite, state.init_secret, commit_secret, psk_secret(suite, psks), context);
  const Bytes tag =
      confirmation_tag(suite, epoch.secrets.confirmation_key, context.confirmed_transcript_hash);
  signed_content.auth.confirmation_tag = tag;

  BuiltCommit out;
  out.result.commit = protect_content(state, secret_tree, signed_content, options.send, random);
  out.next.state = next_state(state, std::move(context), std::move(tree), std::move(keys),
                              epoch.secrets, tag, options.kept_resumption_psks);
  out.next.encryption_secret = epoch.secrets.encryption_secret;
  out.next.message_digest = suite.hash(out.result.commit.body);
  if (!applied.view.adds.empty())
    out.result.welcome =
        make_welcome(out.next, epoch, applied.view.adds, path ? &*path : nullptr, applied.psks,
                     options.ratchet_tree_in_welcome, tag, signature_private_key, random);
  return out;
}

ReceivedCommit stage_commit(const GroupState& state, const AuthenticatedContent& content,
                            const std::vector<StoredProposal>& cached,
                            const ProcessOptions& options) {
  const auto& suite = state.suite();
  const LeafIndex committer = content.content.sender.leaf;
  const Commit commit = decode_commit(content.content.content);

  std::vector<ListedProposal> list;
  for (const auto& entry : commit.proposals) {
    if (const auto* ref = std::get_if<Bytes>(&entry.value)) {
      const auto found = std::find_if(cached.begin(), cached.end(), [&](const StoredProposal& p) {
        return p.cached.ref == *ref;
      });
      if (found == cached.end()) refuse("commit names a proposal this member doesn't hold");
      list.push_back({found->cached.proposal, found->cached.sender});
    } else {
      list.push_back({std::get<Proposal>(entry.value), committer});
    }
  }

  const AdmitRules rules{&options.check_credential, options.now};
  AppliedProposals applied = apply_proposals(state, list, committer, rules);
  if (applied.path_required && !commit.path) refuse("commit lacks the update path it needs");

  ReceivedCommit out;
  out.view = std::move(applied.view);
  out.view.has_path = commit.path.has_value();
  const bool removed = out.view.removes_this_member;

  RatchetTree tree = std::move(applied.tree);
  TreeKemPrivate keys = *state.keys;
  GroupContext context = state.context;
  context.epoch += 1;
  context.extensions = applied.extensions;
  Secret commit_secret = zero_secret(suite);
  if (commit.path) {
    LeafNodeRules leaf = leaf_rules(context.group_id, context.extensions);
    leaf.leaf = committer;
    leaf.source = LeafNodeSource::commit;
    validate_leaf_node(suite, tree, commit.path->leaf_node, leaf);
    if (options.check_credential)
      options.check_credential(commit.path->leaf_node.credential,
                               commit.path->leaf_node.signature_key);
    out.view.path_leaf = commit.path->leaf_node;
    merge_update_path(suite, tree, committer, *commit.path, context.group_id);
    check_group_support(tree, context.extensions);
    context.tree_hash = tree.tree_hash(suite);
    if (!removed)
      commit_secret = decrypt_update_path(suite, tree, committer, *commit.path, keys,
                                          encode_group_context(context), applied.new_members)
                          .commit_secret;
  } else {
    context.tree_hash = tree.tree_hash(suite);
    keys.prune(tree);
  }
  context.confirmed_transcript_hash =
      confirmed_transcript_hash(suite, state.interim_transcript_hash, content);

  if (removed) {
    // Without a place in the tree this member learns nothing of the new epoch's secrets.
    out.next.state.context = std::move(context);
    out.next.state.tree = std::move(tree);
    out.next.state.own_leaf = state.own_leaf;
    out.next.state.active = false;
    return out;
  }

  const std::vector<Psk> psks = resolve_psks(applied.psks, options.psks, &state);
  const NewEpoch epoch =
      advance_epoch(suite, state.init_secret, commit_secret, psk_secret(suite, psks), context);
  const Bytes& tag = *content.auth.confirmation_tag;
  if (!verify_confirmation_tag(suite, epoch.secrets.confirmation_key,
                               context.confirmed_transcript_hash, tag))
    refuse("commit's confirmation tag doesn't verify");
  out.next.state = next_state(state, std::move(context), std::move(tree), std::move(keys),
                              epoch.secrets, tag, options.kept_resumption_psks);
  out.next.encryption_secret = epoch.secrets.encryption_secret;
  return out;
}

}  // namespace mls::detail
