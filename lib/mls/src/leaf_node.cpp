// Leaf and parent node contents (RFC 9420 sections 7.1 and 7.2), their encodings, the leaf's
// signature and its validation (7.3).
#include <algorithm>
#include <string>

#include "mls/errors.h"
#include "mls/tree.h"

namespace mls {
namespace {

void write_u16s(Writer& w, const std::vector<std::uint16_t>& values) {
  w.vector([&](Writer& inner) {
    for (auto v : values) inner.u16(v);
  });
}

std::vector<std::uint16_t> read_u16s(Reader& r) {
  std::vector<std::uint16_t> values;
  r.each([&](Reader& inner) { values.push_back(inner.u16()); });
  return values;
}

// The LeafNode fields up to and including the extensions: what LeafNode and LeafNodeTBS share.
void write_leaf_content(Writer& w, const LeafNode& leaf) {
  write_hpke_public_key(w, leaf.encryption_key);
  write_signature_public_key(w, leaf.signature_key);
  write_credential(w, leaf.credential);
  write_capabilities(w, leaf.capabilities);
  w.u8(static_cast<std::uint8_t>(leaf.source));
  switch (leaf.source) {
    case LeafNodeSource::key_package:
      w.u64(leaf.lifetime.not_before);
      w.u64(leaf.lifetime.not_after);
      break;
    case LeafNodeSource::update:
      break;
    case LeafNodeSource::commit:
      w.opaque(leaf.parent_hash);
      break;
    default:
      throw std::invalid_argument("mls: leaf node source can't be encoded");
  }
  write_extensions(w, leaf.extensions);
}

bool contains(const std::vector<std::uint16_t>& list, std::uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Extension types 1..5 (application_id .. external_senders) are "default": never listed in
// capabilities, always understood.
bool default_extension(std::uint16_t type) { return type >= 1 && type <= 5; }
// Proposal types 1..7 likewise.
bool default_proposal(std::uint16_t type) { return type >= 1 && type <= 7; }

[[noreturn]] void refuse(const std::string& why) { throw ProtocolError("mls: " + why); }

}  // namespace

void write_hpke_public_key(Writer& w, const HpkePublicKey& key) { w.opaque(key.data); }
HpkePublicKey read_hpke_public_key(Reader& r) { return {r.opaque()}; }
void write_signature_public_key(Writer& w, const SignaturePublicKey& key) { w.opaque(key.data); }
SignaturePublicKey read_signature_public_key(Reader& r) { return {r.opaque()}; }

void write_capabilities(Writer& w, const Capabilities& c) {
  write_u16s(w, c.versions);
  write_u16s(w, c.cipher_suites);
  write_u16s(w, c.extensions);
  write_u16s(w, c.proposals);
  write_u16s(w, c.credentials);
}

Capabilities read_capabilities(Reader& r) {
  Capabilities c;
  c.versions = read_u16s(r);
  c.cipher_suites = read_u16s(r);
  c.extensions = read_u16s(r);
  c.proposals = read_u16s(r);
  c.credentials = read_u16s(r);
  return c;
}

void write_leaf_node(Writer& w, const LeafNode& leaf) {
  write_leaf_content(w, leaf);
  w.opaque(leaf.signature);
}

LeafNode read_leaf_node(Reader& r) {
  LeafNode leaf;
  leaf.encryption_key = read_hpke_public_key(r);
  leaf.signature_key = read_signature_public_key(r);
  leaf.credential = read_credential(r);
  leaf.capabilities = read_capabilities(r);
  const auto source = r.u8();
  switch (source) {
    case 1:
      leaf.source = LeafNodeSource::key_package;
      leaf.lifetime.not_before = r.u64();
      leaf.lifetime.not_after = r.u64();
      break;
    case 2:
      leaf.source = LeafNodeSource::update;
      break;
    case 3:
      leaf.source = LeafNodeSource::commit;
      leaf.parent_hash = r.opaque();
      break;
    default:
      throw DecodeError("mls: unknown leaf node source " + std::to_string(source));
  }
  leaf.extensions = read_extensions(r);
  leaf.signature = r.opaque();
  return leaf;
}

Bytes LeafNode::to_be_signed(std::span<const std::uint8_t> group_id, LeafIndex leaf) const {
  Writer w;
  write_leaf_content(w, *this);
  if (source == LeafNodeSource::update || source == LeafNodeSource::commit) {
    w.opaque(group_id);
    w.u32(leaf.value);
  }
  return w.take();
}

void LeafNode::sign(const CipherSuite& suite, const Secret& signature_private_key,
                    std::span<const std::uint8_t> group_id, LeafIndex leaf) {
  signature =
      suite.sign_with_label(signature_private_key, "LeafNodeTBS", to_be_signed(group_id, leaf));
}

bool LeafNode::verify(const CipherSuite& suite, std::span<const std::uint8_t> group_id,
                      LeafIndex leaf) const {
  return suite.verify_with_label(signature_key.data, "LeafNodeTBS", to_be_signed(group_id, leaf),
                                 signature);
}

bool LeafNode::operator==(const LeafNode& o) const {
  return encryption_key == o.encryption_key && signature_key == o.signature_key &&
         credential == o.credential && capabilities == o.capabilities && source == o.source &&
         (source != LeafNodeSource::key_package || lifetime == o.lifetime) &&
         (source != LeafNodeSource::commit || parent_hash == o.parent_hash) &&
         extensions == o.extensions && signature == o.signature;
}

void write_parent_node(Writer& w, const ParentNode& parent) {
  write_hpke_public_key(w, parent.encryption_key);
  w.opaque(parent.parent_hash);
  w.vector([&](Writer& inner) {
    for (auto leaf : parent.unmerged_leaves) inner.u32(leaf.value);
  });
}

ParentNode read_parent_node(Reader& r) {
  ParentNode parent;
  parent.encryption_key = read_hpke_public_key(r);
  parent.parent_hash = r.opaque();
  r.each([&](Reader& inner) { parent.unmerged_leaves.push_back(LeafIndex{inner.u32()}); });
  return parent;
}

const HpkePublicKey& Node::encryption_key() const {
  return is_leaf() ? leaf().encryption_key : parent().encryption_key;
}

void write_node(Writer& w, const Node& node) {
  if (node.is_leaf()) {
    w.u8(1);
    write_leaf_node(w, node.leaf());
  } else {
    w.u8(2);
    write_parent_node(w, node.parent());
  }
}

Node read_node(Reader& r) {
  const auto type = r.u8();
  switch (type) {
    case 1:
      return Node{read_leaf_node(r)};
    case 2:
      return Node{read_parent_node(r)};
    default:
      throw DecodeError("mls: unknown node type " + std::to_string(type));
  }
}

void validate_leaf_node(const CipherSuite& suite, const RatchetTree& tree, const LeafNode& leaf,
                        const LeafNodeRules& rules) {
  if (rules.source && leaf.source != *rules.source) refuse("leaf node has the wrong source");
  if (leaf.source != LeafNodeSource::key_package && !rules.leaf)
    refuse("leaf node signed for a group needs its leaf index");
  if (!leaf.verify(suite, rules.group_id, rules.leaf.value_or(LeafIndex{})))
    refuse("leaf node signature doesn't verify");
  if (rules.now && leaf.source == LeafNodeSource::key_package &&
      (*rules.now < leaf.lifetime.not_before || *rules.now > leaf.lifetime.not_after))
    refuse("leaf node is outside its lifetime");

  const auto& caps = leaf.capabilities;
  if (!contains(caps.credentials, leaf.credential.type))
    refuse("leaf node doesn't list its own credential type");
  for (const auto& ext : leaf.extensions)
    if (!default_extension(ext.type) && !contains(caps.extensions, ext.type))
      refuse("leaf node doesn't list its extension " + std::to_string(ext.type));
  for (auto type : rules.required_extensions)
    if (!default_extension(type) && !contains(caps.extensions, type))
      refuse("leaf node lacks required extension " + std::to_string(type));
  for (auto type : rules.required_proposals)
    if (!default_proposal(type) && !contains(caps.proposals, type))
      refuse("leaf node lacks required proposal " + std::to_string(type));
  for (auto type : rules.required_credentials)
    if (!contains(caps.credentials, type))
      refuse("leaf node lacks required credential " + std::to_string(type));

  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    if (rules.leaf && rules.leaf->value == i) continue;
    const LeafNode* other = tree.leaf_node(LeafIndex{i});
    if (!other) continue;
    if (!contains(other->capabilities.credentials, leaf.credential.type))
      refuse("leaf " + std::to_string(i) + " doesn't support this credential type");
    if (!contains(caps.credentials, other->credential.type))
      refuse("leaf node doesn't support the credential type of leaf " + std::to_string(i));
    if (other->encryption_key == leaf.encryption_key)
      refuse("encryption key already used by leaf " + std::to_string(i));
    if (other->signature_key == leaf.signature_key)
      refuse("signature key already used by leaf " + std::to_string(i));
  }
}

}  // namespace mls
