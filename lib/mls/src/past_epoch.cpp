// The kept past epoch of a group: its stored form and the check of a commit claimed for it.
#include "mls/past_epoch.h"

#include <string>
#include <string_view>

#include "group_state.h"
#include "mls/messages.h"

namespace mls {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw ProtocolError("mls: " + why); }

Bytes record_key(std::string_view kind, std::span<const std::uint8_t> group_id) {
  Writer w;
  w.opaque({reinterpret_cast<const std::uint8_t*>(kind.data()), kind.size()});
  w.opaque(group_id);
  return w.take();
}

Bytes past_epoch_key(std::span<const std::uint8_t> group_id) {
  return record_key("mls/past-epoch", group_id);
}
Bytes epoch_start_key(std::span<const std::uint8_t> group_id) {
  return record_key("mls/epoch-start-tree", group_id);
}

struct PastEpoch {
  GroupContext context;
  RatchetTree tree;
  Secret sender_data_secret;
  Secret secret_tree;
};

// Public part, sender data secret, secret tree: three opaque fields.
PastEpoch decode_past_epoch(std::span<const std::uint8_t> data) {
  Reader r(data);
  PastEpoch past;
  Reader public_part = r.vector();
  past.context = read_group_context(public_part);
  past.tree = read_ratchet_tree(public_part);
  public_part.finish();
  past.sender_data_secret = Secret(r.vector().rest());
  past.secret_tree = Secret(r.vector().rest());
  r.finish();
  return past;
}

}  // namespace

void keep_past_epoch(Store& store, std::span<const std::uint8_t> group_id) {
  const auto state_record = detail::read_record(store, detail::state_key(group_id));
  if (!state_record) throw UnknownGroup("mls: no group with that id");
  const detail::GroupState state = detail::decode_state(state_record->view());
  if (!state.active) return;
  // The tree as the epoch began: a commit by a leaf whose generation was used here already
  // (the same device twice, restored from a copy) must still decrypt.
  auto tree_record = detail::read_record(store, epoch_start_key(group_id));
  if (!tree_record) tree_record = detail::read_record(store, detail::secret_tree_key(group_id));
  if (!tree_record) throw DecodeError("mls: stored group without its secret tree");
  Writer public_part;
  write_group_context(public_part, state.context);
  write_ratchet_tree(public_part, state.tree);
  Writer w;
  w.opaque(public_part.bytes());
  w.opaque(state.sender_data_secret.view());
  w.opaque(tree_record->view());
  Bytes record = w.take();
  store.put(past_epoch_key(group_id), record);
  crypto::wipe(record.data(), record.size());
}

void mark_epoch_start(Store& store, std::span<const std::uint8_t> group_id) {
  const auto tree_record = detail::read_record(store, detail::secret_tree_key(group_id));
  if (!tree_record) {
    store.erase(epoch_start_key(group_id));
    return;
  }
  store.put(epoch_start_key(group_id), tree_record->view());
}

void forget_past_epoch(Store& store, std::span<const std::uint8_t> group_id) {
  store.erase(past_epoch_key(group_id));
  store.erase(epoch_start_key(group_id));
}

Member past_epoch_committer(const Store& store, std::span<const std::uint8_t> group_id,
                            std::uint64_t epoch, const MLSMessage& message,
                            const SenderRatchetConfig& sender_ratchet) {
  const auto record = detail::read_record(store, past_epoch_key(group_id));
  const auto state_record = detail::read_record(store, detail::state_key(group_id));
  if (!record || !state_record) refuse("nothing is kept of that group's past epoch");
  const PastEpoch past = decode_past_epoch(record->view());
  const std::uint64_t current = detail::decode_state(state_record->view()).context.epoch;
  if (past.context.epoch != epoch || past.context.epoch + 1 != current)
    refuse("nothing is kept of epoch " + std::to_string(epoch));
  if (message.version != protocol_version_mls10) refuse("message of another protocol version");
  if (message.wire_format != WireFormat::private_message) refuse("not a PrivateMessage");
  const PrivateMessage m = decode_private_message(message.body);
  if (!std::equal(m.group_id.begin(), m.group_id.end(), group_id.begin(), group_id.end()))
    refuse("message for another group");
  if (m.epoch != epoch) refuse("message of another epoch");
  if (m.content_type != ContentType::commit) refuse("not a commit");

  const CipherSuite& suite = CipherSuite::get(past.context.cipher_suite);
  SecretTree secrets = SecretTree::decode(suite, past.secret_tree.view());
  secrets.configure(sender_ratchet);
  const SignatureKeyLookup signature_key = [&](const FramedContent& c) {
    if (c.sender.type != SenderType::member) refuse("a commit from a sender that isn't a member");
    const LeafNode* leaf =
        c.sender.leaf.value < past.tree.leaf_count() ? past.tree.leaf_node(c.sender.leaf) : nullptr;
    if (!leaf) refuse("a commit from a leaf that wasn't a member");
    return leaf->signature_key.data;
  };
  const AuthenticatedContent content =
      unprotect_private(suite, secrets, past.sender_data_secret, m, past.context, signature_key);
  if (content.content.content_type != ContentType::commit) refuse("not a commit");
  decode_commit(content.content.content);
  const LeafNode& leaf = *past.tree.leaf_node(content.content.sender.leaf);
  return Member{content.content.sender.leaf, leaf.credential, leaf.signature_key};
}

}  // namespace mls
