// The traffic of a group: joining from a Welcome, encrypting application messages and
// processing what other members send, with the acceptance callbacks and their undo
// snapshots.
#include "core/mls/detail.h"

namespace corvane::mls {

using ::mls::LeafIndex;

namespace {

::mls::MLSMessage decode_message(std::span<const std::uint8_t> bytes) {
  return detail::wrapped("", [&] { return ::mls::decode_mls_message(bytes); });
}

// Puts the snapshot back; should that fail, its error replaces the one being given.
// Called from inside a catch-all handler: puts the store back and rethrows what was caught,
// whole, so a caller's own error type (an undecided rule check, say) comes out as it went in,
// and a callback that fails in some other way (a library exception, a defect, memory) leaves
// no half-processed step behind.
[[noreturn]] void restore_and_rethrow(MlsStore& store, const std::string& snapshot) {
  load_state(store, snapshot);
  throw;
}

}  // namespace

Bytes join_from_welcome(MlsContext& ctx, std::span<const std::uint8_t> message,
                        const WelcomeCheck& accept) {
  auto& impl = ctx.impl();
  const ::mls::MLSMessage msg = decode_message(message);
  if (msg.wire_format != ::mls::WireFormat::welcome) throw Error::literal("not a Welcome");
  const ::mls::Welcome welcome =
      detail::wrapped("", [&] { return ::mls::decode_welcome(msg.body); });
  const std::string snapshot = dump_state(impl.store);

  std::optional<::mls::StagedWelcome> staged;
  try {
    ::mls::JoinOptions options;
    options.kept_resumption_psks = detail::kept_resumption_psks;
    staged.emplace(::mls::stage_welcome(impl.adapter, welcome, options));
  } catch (const ::mls::WelcomeNotForUs&) {
    throw Error::literal("a Welcome for another device");
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error::composed(std::string("welcome: ") + e.what());
  }

  if (staged->epoch() > detail::last_epoch)
    throw Error::literal("the Welcome's group is at an epoch this device can't keep");

  IncomingWelcome incoming;
  try {
    incoming.group_id = staged->group_id();
    const auto members = staged->members();
    const LeafIndex sender = staged->sender();
    const ::mls::Member* sender_member = nullptr;
    for (const auto& m : members)
      if (m.leaf == sender) sender_member = &m;
    if (sender_member == nullptr)
      throw Error::composed("welcome sender: no leaf at index " + std::to_string(sender.value));
    incoming.sender =
        detail::member_key_check(sender_member->credential, sender_member->signature_key);
    for (const auto& m : members)
      incoming.members.push_back(detail::member_key_check(m.credential, m.signature_key));
    incoming.extension = detail::extension_of(staged->extensions());
    detail::check_extension_whitelist(staged->extensions());
    if (accept) accept(incoming);
  } catch (...) {
    restore_and_rethrow(impl.store, snapshot);
  }

  // The library deletes the used key package's private keys unless it is a last-resort one.
  detail::wrapped("join: ", [&] {
    ::mls::forget_past_epoch(impl.adapter, incoming.group_id);
    ::mls::Group::join(impl.adapter, std::move(*staged));
    ::mls::mark_epoch_start(impl.adapter, incoming.group_id);
  });
  return incoming.group_id;
}

Encrypted encrypt_message(MlsContext& ctx, std::span<const std::uint8_t> group_id,
                          std::span<const std::uint8_t> plaintext) {
  auto& impl = ctx.impl();
  ::mls::Group group = detail::load_group(ctx, group_id);
  const ::mls::MLSMessage msg = detail::wrapped(
      "encrypt: ", [&] { return group.encrypt(plaintext, impl.signer, impl.random); });
  Encrypted out;
  out.message = detail::wrapped("", [&] { return ::mls::encode_mls_message(msg); });
  out.epoch = group.epoch();
  return out;
}

namespace {

IncomingCommit commit_record(const ::mls::Group& group,
                             const std::vector<::mls::Member>& members_before,
                             const ::mls::CommitView& view) {
  IncomingCommit record;
  record.group_id = group.group_id();
  record.sender = detail::sender_identity(members_before, view.committer).identity_id;
  for (const auto& m : members_before) {
    try {
      record.members.push_back(parse_credential(m.credential));
      record.member_leaves.push_back(m.leaf.value);
    } catch (const Error&) {
      // Lenient listing.
    }
  }
  for (const auto& add : view.adds) {
    record.added.push_back(detail::member_key_check(add.key_package.leaf_node.credential,
                                                    add.key_package.leaf_node.signature_key));
    record.added_leaves.push_back(add.leaf.value);
  }
  for (const auto& remove : view.removes) {
    const MemberIdentity removed = detail::sender_identity(members_before, remove.member.leaf);
    bool proposer_member = false;
    for (const auto& m : members_before)
      if (m.leaf == remove.proposer) proposer_member = true;
    if (!proposer_member) throw Error::literal("a Remove from a non-member");
    const MemberIdentity proposer = detail::sender_identity(members_before, remove.proposer);
    record.removed.push_back(
        CommitRemoval{removed.identity_id, proposer.identity_id, removed.device_key});
  }
  // Leaves that stay but get a new node: their new credential must read and name the new
  // leaf's key, like an added one's.
  for (const auto& update : view.updates)
    record.updated.push_back(LeafUpdate{
        update.before.leaf.value, detail::sender_identity(members_before, update.before.leaf),
        detail::member_key_check(update.leaf_node.credential, update.leaf_node.signature_key)});
  if (view.path_leaf)
    record.updated.push_back(LeafUpdate{
        view.committer.value, detail::sender_identity(members_before, view.committer),
        detail::member_key_check(view.path_leaf->credential, view.path_leaf->signature_key)});
  if (!view.psks.empty()) throw Error::literal("PSK proposals aren't used (SPEC §11.1)");
  record.previous_extension = detail::extension_of(group.extensions());
  // The extensions of the next epoch's group context, as the commit leaves them.
  if (::mls::find_extension(view.extensions, group_extension_type) == nullptr)
    throw Error::literal("a commit that drops the quendary_group extension");
  record.next_extension = detail::extension_of(view.extensions);
  detail::check_extension_whitelist(view.extensions);
  record.extension_changed =
      !same_group_extension(record.previous_extension, record.next_extension);
  record.epoch = view.epoch;
  record.removes_this_device = view.removes_this_member;
  return record;
}

}  // namespace

MlsIncoming process_message(MlsContext& ctx, std::span<const std::uint8_t> message,
                            const CommitCheck& accept_commit) {
  auto& impl = ctx.impl();
  const ::mls::MLSMessage msg = decode_message(message);
  if (msg.wire_format == ::mls::WireFormat::public_message)
    throw Error::literal("only PrivateMessage is used (SPEC §11.1)");
  if (msg.wire_format != ::mls::WireFormat::private_message)
    throw Error::composed("not a protocol message: WrongWireFormat");
  const ::mls::PrivateMessage priv =
      detail::wrapped("", [&] { return ::mls::decode_private_message(msg.body); });
  ::mls::Group group = detail::load_group(ctx, priv.group_id);
  // Proposals are snapshotted too: the library caches a proposal while processing it, and a
  // proposal this layer refuses must not be folded into a later commit.
  std::optional<std::string> snapshot;
  if (priv.content_type != ::mls::ContentType::application) snapshot = dump_state(impl.store);
  const std::vector<::mls::Member> members_before = group.members();

  ::mls::ProcessOptions options;
  // Every leaf entering the group, or replacing its node, must carry a credential that reads
  // and names its signature key; who it may claim to be is judged on the commit's record.
  options.check_credential = [](const ::mls::Credential& credential,
                                const ::mls::SignaturePublicKey& key) {
    detail::member_key_check(credential, key);
  };
  options.sender_ratchet = detail::sender_ratchet;
  options.kept_resumption_psks = detail::kept_resumption_psks;
  options.past_epochs = detail::past_epochs();
  ::mls::Received received = detail::wrapped("process: ", [&] {
    try {
      return group.process(msg, options);
    } catch (const ::mls::UnknownOwnCommit& e) {
      throw OwnCommitLost(Error::composed(std::string("process: ") + e.what()));
    }
  });

  if (auto* app = std::get_if<::mls::ApplicationMessage>(&received)) {
    // Named by the members of the message's own epoch, which may be a past one.
    return IncomingApplication{group.group_id(), detail::sender_identity({app->member}, app->sender),
                               std::move(app->data)};
  }
  if (auto* proposal = std::get_if<::mls::CachedProposal>(&received)) {
    try {
      const MemberIdentity proposer = detail::sender_identity(members_before, proposal->sender);
      const auto* remove = std::get_if<::mls::RemoveProposal>(&proposal->proposal.body);
      if (remove == nullptr)
        throw Error::literal("only Remove proposals are sent on their own (SPEC §11.1)");
      const MemberIdentity removed = detail::sender_identity(members_before, remove->removed);
      if (removed.identity_id != proposer.identity_id)
        throw Error::literal("a standalone Remove proposal for someone else's device");
      return IncomingRemoveProposal{group.group_id(), proposer.identity_id, {removed}};
    } catch (...) {
      restore_and_rethrow(impl.store, *snapshot);
    }
  }
  if (auto* staged = std::get_if<::mls::StagedCommit>(&received)) {
    if (staged->view().epoch >= detail::last_epoch) {
      load_state(impl.store, *snapshot);
      throw Error::literal("a commit to an epoch this device can't keep");
    }
    const IncomingCommit record = commit_record(group, members_before, staged->view());
    if (accept_commit) {
      try {
        accept_commit(record);
      } catch (...) {
        restore_and_rethrow(impl.store, *snapshot);
      }
    }
    detail::wrapped("merge commit: ", [&] {
      ::mls::keep_past_epoch(impl.adapter, group.group_id());
      group.merge(std::move(*staged), detail::past_epochs());
      ::mls::mark_epoch_start(impl.adapter, group.group_id());
    });
    return record;
  }
  if (auto* own = std::get_if<::mls::OwnCommit>(&received))
    return IncomingOwnCommit{group.group_id(), own->epoch, own->pending};
  throw Error::literal("unsupported MLS message");
}

MemberIdentity past_commit_sender(MlsContext& ctx, std::span<const std::uint8_t> group_id,
                                  std::uint64_t epoch, std::span<const std::uint8_t> message) {
  const ::mls::MLSMessage msg = decode_message(message);
  return detail::wrapped("past commit: ", [&] {
    const ::mls::Member sender = ::mls::past_epoch_committer(ctx.impl().adapter, group_id, epoch,
                                                             msg, detail::sender_ratchet);
    return detail::member_key_check(sender.credential, sender.signature_key);
  });
}

void forget_past_epochs(MlsContext& ctx, std::span<const std::uint8_t> group_id) {
  ::mls::Group group = detail::load_group(ctx, group_id);
  detail::wrapped("forget past epochs: ",
                  [&] { group.forget_past_epochs(detail::past_epochs()); });
}

}  // namespace corvane::mls
