// Welcome (RFC 9420 section 12.4.3): the GroupInfo and group secrets an own commit gives the
// members it adds, and joining from one (12.4.3.1), with the tree from the ratchet_tree
// extension (12.4.3.3) or from the caller.
#include <string>

#include "group_state.h"
#include "mls/transcript.h"

namespace mls::detail {
namespace {

[[noreturn]] void refuse(const std::string& why) { throw ProtocolError("mls: " + why); }

}  // namespace

Welcome make_welcome(const NextEpoch& next, const NewEpoch& secrets,
                     const std::vector<CommitView::Added>& adds, const PendingPath* path,
                     const std::vector<PreSharedKeyId>& psks, bool with_tree,
                     const Bytes& confirmation_tag, const Secret& signature_private_key,
                     RandomSource& random) {
  const auto& suite = next.state.suite();
  GroupInfo info;
  info.group_context = next.state.context;
  if (with_tree)
    info.extensions.push_back({ext_ratchet_tree, encode_ratchet_tree(next.state.tree)});
  info.confirmation_tag = confirmation_tag;
  info.signer = next.state.own_leaf;
  info.sign(suite, signature_private_key);

  Welcome welcome;
  welcome.cipher_suite = suite.id();
  const KeyAndNonce key = welcome_key_nonce(suite, secrets.welcome_secret);
  welcome.encrypted_group_info =
      suite.seal(key.key.view(), key.nonce.view(), {}, encode_group_info(info));
  for (const auto& add : adds) {
    GroupSecrets group_secrets;
    group_secrets.joiner_secret = secrets.joiner_secret;
    if (path)
      if (const Secret* path_secret = path->path_secret_for(add.leaf))
        group_secrets.path_secret = *path_secret;
    group_secrets.psks = psks;
    const Secret plain = encode_group_secrets(group_secrets);
    welcome.secrets.push_back(
        {add.key_package.ref(suite),
         suite.encrypt_with_label(add.key_package.init_key.data, "Welcome",
                                  welcome.encrypted_group_info, plain.view(), random)});
  }
  return welcome;
}

}  // namespace mls::detail

namespace mls {

using detail::GroupState;
using detail::NextEpoch;

StagedWelcome::StagedWelcome() = default;
StagedWelcome::StagedWelcome(StagedWelcome&&) noexcept = default;
StagedWelcome& StagedWelcome::operator=(StagedWelcome&&) noexcept = default;
StagedWelcome::~StagedWelcome() = default;

const GroupContext& StagedWelcome::context() const { return next_->state.context; }
LeafIndex StagedWelcome::sender() const { return sender_; }
LeafIndex StagedWelcome::own_leaf() const { return next_->state.own_leaf; }

std::vector<Member> StagedWelcome::members() const {
  std::vector<Member> out;
  const auto& tree = next_->state.tree;
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i)
    if (const LeafNode* leaf = tree.leaf_node(LeafIndex{i}))
      out.push_back({LeafIndex{i}, leaf->credential, leaf->signature_key});
  return out;
}

StagedWelcome stage_welcome(Store& store, const Welcome& welcome, const JoinOptions& options) {
  using detail::refuse;
  const EncryptedGroupSecrets* mine = nullptr;
  std::optional<detail::KeptKeyPackage> kept;
  for (const auto& secrets : welcome.secrets) {
    kept = detail::load_key_package(store, secrets.new_member);
    if (kept) {
      mine = &secrets;
      break;
    }
  }
  if (!mine) throw WelcomeNotForUs("mls: the welcome holds no key package of this member");
  const KeyPackage& key_package = kept->key_package;
  if (welcome.cipher_suite != key_package.cipher_suite)
    refuse("welcome of another cipher suite than its key package");
  const auto& suite = CipherSuite::get(key_package.cipher_suite);

  auto plain =
      suite.decrypt_with_label(kept->init_private_key, "Welcome", welcome.encrypted_group_info,
                               mine->encrypted_group_secrets);
  if (!plain) refuse("group secrets don't decrypt");
  const GroupSecrets group_secrets = decode_group_secrets(*plain);
  crypto::wipe(plain->data(), plain->size());
  if (group_secrets.joiner_secret.size() != suite.hash_size() ||
      (group_secrets.path_secret && group_secrets.path_secret->size() != suite.hash_size()))
    refuse("group secrets of the wrong length");
  const Secret psk =
      psk_secret(suite, detail::resolve_psks(group_secrets.psks, options.psks, nullptr));

  const KeyAndNonce key =
      welcome_key_nonce(suite, welcome_secret(suite, group_secrets.joiner_secret, psk));
  const auto info_bytes =
      suite.open(key.key.view(), key.nonce.view(), {}, welcome.encrypted_group_info);
  if (!info_bytes) refuse("group info doesn't decrypt");
  const GroupInfo info = decode_group_info(*info_bytes);
  const GroupContext& context = info.group_context;
  if (context.version != key_package.version || context.cipher_suite != suite.id())
    refuse("group of another version or cipher suite than the key package");

  RatchetTree tree;
  if (options.ratchet_tree) {
    tree = *options.ratchet_tree;
  } else if (const Extension* ext = find_extension(info.extensions, ext_ratchet_tree)) {
    tree = decode_ratchet_tree(ext->data);
  } else {
    refuse("no ratchet tree: the group info carries none and none was given");
  }
  if (tree.tree_hash(suite) != context.tree_hash)
    refuse("tree doesn't match the group's tree hash");
  tree.verify(suite, context.group_id, options.now);
  detail::check_group_support(tree, context.extensions);

  if (info.signer.value >= tree.leaf_count() || !tree.leaf_node(info.signer))
    refuse("group info signer isn't a member");
  if (!info.verify(suite, tree.leaf_node(info.signer)->signature_key.data))
    refuse("group info signature doesn't verify");
  const auto own = tree.find_leaf(key_package.leaf_node);
  if (!own) refuse("the tree doesn't hold this member's key package");
  // The signer committed this member's Add, so it can't sit at the joiner's own leaf (and the
  // path secret is for the node above both of them).
  if (*own == info.signer) refuse("group info signer is this member's own leaf");

  TreeKemPrivate keys(suite, *own, kept->encryption_private_key);
  if (group_secrets.path_secret)
    keys.implant(
        suite, tree,
        tree_math::common_ancestor(tree_math::node_of(*own), tree_math::node_of(info.signer)),
        *group_secrets.path_secret);
  if (!keys.consistent_with(tree)) refuse("the key package's private key doesn't match its leaf");

  const EpochSecrets secrets = join_epoch(suite, group_secrets.joiner_secret, psk, context);
  if (!verify_confirmation_tag(suite, secrets.confirmation_key, context.confirmed_transcript_hash,
                               info.confirmation_tag))
    refuse("group info's confirmation tag doesn't verify");

  if (options.check_credential)
    for (std::uint32_t i = 0; i < tree.leaf_count(); ++i)
      if (const LeafNode* leaf = tree.leaf_node(LeafIndex{i}))
        options.check_credential(leaf->credential, leaf->signature_key);

  auto next = std::make_unique<NextEpoch>();
  GroupState& state = next->state;
  state.interim_transcript_hash =
      interim_transcript_hash(suite, context.confirmed_transcript_hash, info.confirmation_tag);
  state.context = context;
  state.tree = std::move(tree);
  state.own_leaf = *own;
  state.active = true;
  state.sender_data_secret = secrets.sender_data_secret;
  state.exporter_secret = secrets.exporter_secret;
  state.membership_key = secrets.membership_key;
  state.epoch_authenticator = secrets.epoch_authenticator;
  state.init_secret = secrets.init_secret;
  if (options.kept_resumption_psks > 0)
    state.resumption_psks.push_back({context.epoch, secrets.resumption_psk});
  state.keys = std::move(keys);
  next->encryption_secret = secrets.encryption_secret;

  StagedWelcome staged;
  staged.next_ = std::move(next);
  staged.sender_ = info.signer;
  staged.key_package_ref_ = mine->new_member;
  staged.last_resort_ = detail::last_resort(key_package);
  return staged;
}

}  // namespace mls
