// Group creation, own commits with the next epoch's hub key, pending removals and key-package
// checks.
#include <algorithm>

#include "core/mls/detail.h"

namespace corvane::mls {

using ::mls::LeafIndex;

namespace {

::mls::MLSMessage as_message(::mls::WireFormat format, Bytes body) {
  ::mls::MLSMessage m;
  m.wire_format = format;
  m.body = std::move(body);
  return m;
}

// Decodes and validates a key package; its credential must name its leaf's signature key.
std::pair<::mls::KeyPackage, MemberIdentity> checked_key_package(
    std::span<const std::uint8_t> bytes) {
  ::mls::KeyPackage kp = detail::wrapped("", [&] { return ::mls::decode_key_package(bytes); });
  detail::wrapped("key package invalid: ",
                  [&] { ::mls::validate_key_package(detail::suite(), kp, std::nullopt); });
  // Runs last because it needs the decoded leaf. It throws its own Error when the credential is
  // unreadable or its device key differs from the leaf's signature key, so it needs no wrapper.
  MemberIdentity id = detail::member_key_check(kp.leaf_node.credential, kp.leaf_node.signature_key);
  return {std::move(kp), std::move(id)};
}

}  // namespace

// Builds the group in the context's store under the caller's id and returns the public half of the
// first epoch's hub key. The extension is part of the group context from the start.
Bytes create_group(MlsContext& ctx, std::span<const std::uint8_t> group_id,
                   const GroupExtension& ext) {
  auto& impl = ctx.impl();
  ::mls::NewGroup config;
  config.group_id.assign(group_id.begin(), group_id.end());
  config.cipher_suite = ::mls::suite_xwing;
  config.credential = impl.credential;
  // new_key_package starts from the same list, so the creator's leaf also names the group
  // extension that commit_members looks for in every leaf that stays.
  config.capabilities = leaf_capabilities();
  config.lifetime = detail::default_lifetime();
  config.extensions = detail::wrap_group_extension(ext);
  config.kept_resumption_psks = detail::kept_resumption_psks;
  ::mls::Group group = detail::wrapped("create group: ", [&] {
    ::mls::Group created = ::mls::Group::create(impl.adapter, config, impl.signer, impl.random);
    ::mls::forget_past_epoch(impl.adapter, group_id);
    ::mls::mark_epoch_start(impl.adapter, group_id);
    // Reached only after past-epoch records under this id were dropped and the epoch's start was
    // marked. A failure in either step is reported as a failed creation.
    return created;
  });
  return detail::hub_key(group).public_key;
}

MemberIdentity check_key_package(MlsContext&, std::span<const std::uint8_t> key_package) {
  return checked_key_package(key_package).second;
}

// Makes one commit that adds, removes and optionally replaces the group extension. The context's
// own group stays in its current epoch with the commit pending; merge_pending_commit then moves it
// on, or clear_pending_commit drops the commit.
CommitOutput commit_members(MlsContext& ctx, std::span<const std::uint8_t> group_id,
                            const std::vector<Bytes>& key_packages,
                            const std::vector<MemberIdentity>& removals,
                            const std::optional<GroupExtension>& next_extension) {
  auto& impl = ctx.impl();
  ::mls::Group group = detail::load_group(ctx, group_id);
  CommitOutput out;
  // Key and epoch are those the commit is made in, not those it leads to; next_hub_key below
  // belongs to the epoch after it.
  out.hub_key = detail::hub_key(group);
  out.epoch = group.epoch();

  ::mls::CommitOptions options;
  options.kept_resumption_psks = detail::kept_resumption_psks;
  // One bad key package throws here and ends the whole call before anything is committed.
  for (const auto& bytes : key_packages) options.adds.push_back(checked_key_package(bytes).first);

  // Removals name devices by identity and key, while the library wants leaf indexes, so each
  // member's credential is parsed and compared.
  for (const auto& m : group.members()) {
    MemberIdentity id;
    try {
      id = parse_credential(m.credential);
    } catch (const Error&) {
      // A member with an unreadable credential can't be matched, but it must not stop the removal
      // of others.
      continue;
    }
    for (const auto& wanted : removals)
      if (wanted == id) {
        options.removes.push_back(m.leaf);
        // A leaf is listed once at most, even if the same device appears twice in the removals.
        break;
      }
  }
  // Refuses a partial match: three wanted devices with two found gives 2 != 3. A device listed
  // twice also fails, as it yields one leaf for two entries.
  if (options.removes.size() != removals.size())
    throw Error::literal("some of those devices aren't in the group");

  if (next_extension) {
    options.extensions = detail::wrap_group_extension(*next_extension);
    // The proposal is refused when a leaf that stays doesn't support the extension.
    for (const auto& m : group.members()) {
      // A leaf being removed in this same commit can't block the new extension.
      if (std::find(options.removes.begin(), options.removes.end(), m.leaf) !=
          options.removes.end())
        continue;
      const ::mls::LeafNode* leaf = group.tree().leaf_node(m.leaf);
      if (leaf == nullptr) continue;
      const auto& supported = leaf->capabilities.extensions;
      if (std::find(supported.begin(), supported.end(), group_extension_type) == supported.end())
        throw Error::composed("group context: the leaf " + std::to_string(m.leaf.value) +
                              " doesn't support the extension type " +
                              std::to_string(group_extension_type));
    }
  }

  // Cached Remove proposals of others are folded in by the library; it never folds in this
  // device's own leave proposal.
  ::mls::CommitResult result =
      detail::wrapped("commit: ", [&] { return group.commit(options, impl.signer, impl.random); });
  out.commit = detail::wrapped("", [&] { return ::mls::encode_mls_message(result.commit); });
  // A commit that adds nobody has no welcome, and out.welcome then keeps its default.
  if (result.welcome)
    out.welcome = detail::wrapped("", [&] {
      return ::mls::encode_mls_message(
          as_message(::mls::WireFormat::welcome, ::mls::encode_welcome(*result.welcome)));
    });

  // The next epoch's hub key, from a scratch copy of the store with the commit merged.
  MlsStore scratch_store;
  // The pending commit is already in the context's store, so the dump carries it across. Merging
  // there reveals the next hub key without advancing the real group.
  load_state(scratch_store, dump_state(impl.store));
  // Declared after scratch_store and before the group copy, because the adapter points at the
  // store and the copy was loaded through the adapter; destruction runs in reverse.
  detail::StoreAdapter scratch(scratch_store);
  ::mls::Group copy = [&] {
    try {
      return ::mls::Group::load(scratch, group_id);
    } catch (const ::mls::UnknownGroup&) {
      throw Error::literal("group not found");
    } catch (const std::exception& e) {
      throw Error::composed(e.what());
    }
  }();
  detail::wrapped("merge (copy): ", [&] { copy.merge_pending_commit(); });
  out.next_hub_key = detail::hub_key(copy).public_key;
  return out;
}

// Moves the group into the epoch its pending commit creates. Without a pending commit it does
// nothing, so a repeated call is harmless while this member is still in the group.
void merge_pending_commit(MlsContext& ctx, std::span<const std::uint8_t> group_id) {
  ::mls::Group group = detail::load_group(ctx, group_id);
  detail::wrapped("merge: ", [&] {
    if (!group.active()) throw ::mls::ProtocolError("this member was removed from the group");
    if (!group.has_pending_commit()) return;
    ::mls::keep_past_epoch(ctx.impl().adapter, group_id);
    // The ending epoch has to be kept before this line replaces it, and the start mark has to
    // follow so that it applies to the new epoch. past_epochs() supplies the limits on what is
    // retained.
    group.merge_pending_commit(detail::past_epochs());
    ::mls::mark_epoch_start(ctx.impl().adapter, group_id);
  });
}

// The counterpart of merge_pending_commit: the group stays in its current epoch and can make
// another commit.
void clear_pending_commit(MlsContext& ctx, std::span<const std::uint8_t> group_id) {
  ::mls::Group group = detail::load_group(ctx, group_id);
  detail::wrapped("clear: ", [&] { group.clear_pending_commit(); });
}

// Proposes that this device leave, together with every other device whose credential carries
// identity_id. Nothing is removed until someone commits the proposals, and all of them belong to
// out.epoch.
Proposals propose_removals(MlsContext& ctx, std::span<const std::uint8_t> group_id,
                           std::string_view identity_id) {
  auto& impl = ctx.impl();
  ::mls::Group group = detail::load_group(ctx, group_id);
  const LeafIndex own = group.own_leaf();
  std::vector<LeafIndex> others;
  for (const auto& m : group.members()) {
    // The own leaf gets its proposal separately, so it is skipped here to avoid proposing it
    // twice.
    if (m.leaf == own) continue;
    try {
      if (parse_credential(m.credential).identity_id == identity_id) others.push_back(m.leaf);
    } catch (const Error&) {
      // Unreadable credentials name no one.
    }
  }
  Proposals out;
  out.epoch = group.epoch();
  // The own leave is always the first message. With two other matching devices, the result holds
  // three messages: the leave, then the two in member order.
  const auto leave = detail::wrapped(
      "leave: ", [&] { return group.propose_remove(own, impl.signer, impl.random); });
  out.messages.push_back(detail::wrapped("", [&] { return ::mls::encode_mls_message(leave); }));
  for (const auto leaf : others) {
    const auto msg = detail::wrapped(
        "propose remove: ", [&] { return group.propose_remove(leaf, impl.signer, impl.random); });
    out.messages.push_back(detail::wrapped("", [&] { return ::mls::encode_mls_message(msg); }));
  }
  return out;
}

// Lists the removals proposed but not yet committed, as identities rather than leaf indexes. Other
// kinds of proposal are passed over.
std::vector<CommitRemoval> pending_removals(MlsContext& ctx,
                                            std::span<const std::uint8_t> group_id) {
  const ::mls::Group group = detail::load_group(ctx, group_id);
  std::vector<CommitRemoval> out;
  for (const auto& cached : group.cached_proposals()) {
    const auto* remove = std::get_if<::mls::RemoveProposal>(&cached.proposal.body);
    if (remove == nullptr) continue;
    const auto removed = detail::member_identity(group, remove->removed);
    const auto proposer = detail::member_identity(group, cached.sender);
    // Both ends must resolve to a readable member; a proposal with a blank or unreadable leaf on
    // either side is left out rather than failing the listing.
    if (!removed || !proposer) continue;
    out.push_back(CommitRemoval{removed->identity_id, proposer->identity_id, removed->device_key});
  }
  return out;
}

// Works out the member list that follows an incoming commit from the commit's own data, without
// touching a store: removals first, then updates, then additions.
std::vector<MemberIdentity> members_after_commit(const IncomingCommit& commit) {
  // Leaf order: an added device may land in a blank leaf between the others.
  std::map<std::uint32_t, MemberIdentity> by_leaf;
  for (std::size_t i = 0; i < commit.members.size(); ++i) {
    const auto& m = commit.members[i];
    bool removed = false;
    // Identity and device key must both match, since one identity may have several devices and the
    // others stay.
    for (const auto& r : commit.removed)
      if (r.removed_identity == m.identity_id && r.removed_device_key == m.device_key)
        removed = true;
    if (removed) continue;
    // When a member has no recorded leaf, its position stands in: the third member without one is
    // treated as leaf 2.
    const std::uint32_t leaf =
        i < commit.member_leaves.size() ? commit.member_leaves[i] : static_cast<std::uint32_t>(i);
    by_leaf.emplace(leaf, m);
  }
  // Updates find members by leaf, so one for a removed leaf has no effect. Running before the
  // additions keeps an update from overwriting a device newly placed in that leaf.
  for (const auto& u : commit.updated)
    if (auto it = by_leaf.find(u.leaf); it != by_leaf.end()) it->second = u.after;
  std::vector<MemberIdentity> out;
  std::vector<MemberIdentity> unplaced;
  for (std::size_t i = 0; i < commit.added.size(); ++i) {
    // With members at leaves 0, 1 and 2, removing leaf 1 and adding a device at leaf 1 gives the
    // order 0, new device, 2. An addition with no leaf, or whose leaf is taken, goes to the end
    // instead.
    if (i < commit.added_leaves.size() && !by_leaf.count(commit.added_leaves[i]))
      by_leaf.emplace(commit.added_leaves[i], commit.added[i]);
    else
      unplaced.push_back(commit.added[i]);
  }
  for (auto& [leaf, m] : by_leaf) out.push_back(std::move(m));
  out.insert(out.end(), unplaced.begin(), unplaced.end());
  return out;
}

}  // namespace corvane::mls
