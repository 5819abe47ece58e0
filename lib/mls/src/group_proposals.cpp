// Proposals (RFC 9420 section 12.1): each one's own validity, the validation of a commit's whole
// list (section 12.2) and its application in the order of section 12.3, together with the
// capability rules a group's extensions impose on its leaves (sections 7.3, 11.1 and 12.1.7).
#include <algorithm>
#include <set>
#include <string>

#include "group_state.h"

namespace mls::detail {
namespace {

[[noreturn]] void refuse(const std::string& why) { throw ProtocolError("mls: " + why); }

bool contains(const std::vector<std::uint16_t>& list, std::uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Extension types 1..5 and proposal types 1..7 every member supports without listing them.
bool default_extension(std::uint16_t type) { return type >= 1 && type <= 5; }
bool default_proposal(std::uint16_t type) { return type >= 1 && type <= 7; }

RequiredCapabilities required_of(const std::vector<Extension>& extensions) {
  const Extension* e = find_extension(extensions, ext_required_capabilities);
  return e ? decode_required_capabilities(e->data) : RequiredCapabilities{};
}

// The leaf supports the group's extensions and its required capabilities.
void check_leaf_support(const LeafNode& leaf, const std::vector<Extension>& extensions,
                        const RequiredCapabilities& required, const std::string& who) {
  const auto& caps = leaf.capabilities;
  for (const auto& ext : extensions)
    if (!default_extension(ext.type) && !contains(caps.extensions, ext.type))
      refuse(who + " doesn't support the group context extension " + std::to_string(ext.type));
  for (auto type : required.extensions)
    if (!default_extension(type) && !contains(caps.extensions, type))
      refuse(who + " lacks the required extension " + std::to_string(type));
  for (auto type : required.proposals)
    if (!default_proposal(type) && !contains(caps.proposals, type))
      refuse(who + " lacks the required proposal type " + std::to_string(type));
  for (auto type : required.credentials)
    if (!contains(caps.credentials, type))
      refuse(who + " lacks the required credential type " + std::to_string(type));
}

void admit(const LeafNode& leaf, const AdmitRules& rules) {
  if (rules.check_credential && *rules.check_credential)
    (*rules.check_credential)(leaf.credential, leaf.signature_key);
}

// Section 10.1 for a key package about to join the group whose tree is `tree`: on its own,
// then against the group (key uniqueness, credential types, required capabilities).
void validate_key_package(const GroupState& state, const RatchetTree& tree, const KeyPackage& kp,
                          const std::vector<Extension>& extensions, const AdmitRules& rules) {
  const auto& suite = state.suite();
  mls::validate_key_package(suite, kp, rules.now);
  LeafNodeRules leaf = leaf_rules(state.context.group_id, extensions);
  leaf.source = LeafNodeSource::key_package;
  validate_leaf_node(suite, tree, kp.leaf_node, leaf);
  const auto& caps = kp.leaf_node.capabilities;
  if (!contains(caps.versions, state.context.version) ||
      !contains(caps.cipher_suites, state.context.cipher_suite))
    refuse("key package doesn't support the group's version and cipher suite");
  check_leaf_support(kp.leaf_node, extensions, required_of(extensions), "key package");
  admit(kp.leaf_node, rules);
}

void validate_update(const GroupState& state, const RatchetTree& tree, LeafIndex sender,
                     const LeafNode& node, const std::vector<Extension>& extensions,
                     const AdmitRules& rules) {
  if (sender.value >= tree.leaf_count() || !tree.leaf_node(sender))
    refuse("update from a leaf that isn't a member");
  if (sender == state.own_leaf) refuse("an update of this member's leaf that it didn't make");
  LeafNodeRules leaf = leaf_rules(state.context.group_id, extensions);
  leaf.leaf = sender;
  leaf.source = LeafNodeSource::update;
  validate_leaf_node(state.suite(), tree, node, leaf);
  check_leaf_support(node, extensions, required_of(extensions), "updated leaf");
  admit(node, rules);
}

void validate_remove(const RatchetTree& tree, LeafIndex removed) {
  if (removed.value >= tree.leaf_count() || !tree.leaf_node(removed))
    refuse("remove of leaf " + std::to_string(removed.value) + ", which isn't a member");
}

void validate_psk(const CipherSuite& suite, const PreSharedKeyId& id) {
  if (const auto* resumption = std::get_if<ResumptionPsk>(&id.psk))
    if (resumption->usage != ResumptionPskUsage::application)
      refuse("resumption psks for reinit or branch aren't supported");
  if (id.psk_nonce.size() != suite.hash_size()) refuse("psk nonce of the wrong length");
}

void validate_extension_list(const std::vector<Extension>& extensions) {
  std::set<std::uint16_t> types;
  for (const auto& ext : extensions)
    if (!types.insert(ext.type).second)
      refuse("extension " + std::to_string(ext.type) + " appears twice");
  required_of(extensions);  // must decode
}

Member member_at(const RatchetTree& tree, LeafIndex leaf) {
  const LeafNode* node = tree.leaf_node(leaf);
  return Member{leaf, node->credential, node->signature_key};
}

}  // namespace

LeafNodeRules leaf_rules(std::span<const std::uint8_t> group_id,
                         const std::vector<Extension>& extensions) {
  const RequiredCapabilities required = required_of(extensions);
  LeafNodeRules rules;
  rules.group_id = group_id;
  rules.required_extensions = required.extensions;
  rules.required_proposals = required.proposals;
  rules.required_credentials = required.credentials;
  return rules;
}

void check_group_support(const RatchetTree& tree, const std::vector<Extension>& extensions) {
  validate_extension_list(extensions);
  const RequiredCapabilities required = required_of(extensions);
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i)
    if (const LeafNode* leaf = tree.leaf_node(LeafIndex{i}))
      check_leaf_support(*leaf, extensions, required, "leaf " + std::to_string(i));
}

void validate_proposal(const GroupState& state, const Proposal& proposal, LeafIndex sender,
                       const AdmitRules& rules) {
  const auto& exts = state.context.extensions;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, AddProposal>) {
          validate_key_package(state, state.tree, p.key_package, exts, rules);
        } else if constexpr (std::is_same_v<P, UpdateProposal>) {
          validate_update(state, state.tree, sender, p.leaf_node, exts, rules);
        } else if constexpr (std::is_same_v<P, RemoveProposal>) {
          validate_remove(state.tree, p.removed);
        } else if constexpr (std::is_same_v<P, PreSharedKeyProposal>) {
          validate_psk(state.suite(), p.psk);
        } else if constexpr (std::is_same_v<P, ReInitProposal>) {
          refuse("reinit proposals aren't supported");
        } else if constexpr (std::is_same_v<P, ExternalInitProposal>) {
          refuse("external commits aren't supported");
        } else {
          validate_extension_list(p.extensions);
          check_group_support(state.tree, p.extensions);
        }
      },
      proposal.body);
}

AppliedProposals apply_proposals(const GroupState& state, std::span<const ListedProposal> list,
                                 LeafIndex committer, const AdmitRules& rules) {
  const auto& suite = state.suite();
  AppliedProposals out;
  out.tree = state.tree;
  out.extensions = state.context.extensions;
  out.view.committer = committer;
  out.view.epoch = state.context.epoch;
  out.path_required = list.empty();

  // Section 12.2 rules on the list as a whole, and the extensions first (section 12.3).
  std::size_t extension_proposals = 0;
  for (const auto& entry : list) {
    switch (entry.proposal.type()) {
      case ProposalType::reinit:
        refuse("reinit proposals aren't supported");
      case ProposalType::external_init:
        refuse("external commits aren't supported");
      case ProposalType::group_context_extensions: {
        if (++extension_proposals > 1)
          refuse("a commit with more than one group context extensions proposal");
        const auto& p = std::get<GroupContextExtensionsProposal>(entry.proposal.body);
        validate_extension_list(p.extensions);
        out.extensions = p.extensions;
        out.view.new_extensions = p.extensions;
        out.path_required = true;
        break;
      }
      default:
        break;
    }
  }

  std::set<std::uint32_t> changed;  // leaves updated or removed
  const auto change_once = [&](LeafIndex leaf) {
    if (!changed.insert(leaf.value).second)
      refuse("a commit that updates or removes leaf " + std::to_string(leaf.value) + " twice");
  };

  for (const auto& entry : list) {
    const auto* p = std::get_if<UpdateProposal>(&entry.proposal.body);
    if (!p) continue;
    if (entry.sender == committer) refuse("a commit that includes an update of the committer");
    change_once(entry.sender);
    validate_update(state, out.tree, entry.sender, p->leaf_node, out.extensions, rules);
    out.view.updates.push_back({member_at(out.tree, entry.sender), p->leaf_node});
    out.tree.update_leaf(entry.sender, p->leaf_node);
    out.path_required = true;
  }

  for (const auto& entry : list) {
    const auto* p = std::get_if<RemoveProposal>(&entry.proposal.body);
    if (!p) continue;
    if (p->removed == committer) refuse("a committer never removes itself");
    change_once(p->removed);
    validate_remove(out.tree, p->removed);
    out.view.removes.push_back({member_at(out.tree, p->removed), entry.sender});
    if (p->removed == state.own_leaf) out.view.removes_this_member = true;
    out.tree.remove_leaf(p->removed);
    out.path_required = true;
  }

  for (const auto& entry : list) {
    const auto* p = std::get_if<AddProposal>(&entry.proposal.body);
    if (!p) continue;
    validate_key_package(state, out.tree, p->key_package, out.extensions, rules);
    const LeafIndex leaf = out.tree.add_leaf(p->key_package.leaf_node);
    out.new_members.push_back(leaf);
    out.view.adds.push_back({p->key_package, leaf, entry.sender});
  }

  std::vector<PreSharedKeyId> seen;
  for (const auto& entry : list) {
    const auto* p = std::get_if<PreSharedKeyProposal>(&entry.proposal.body);
    if (!p) continue;
    validate_psk(suite, p->psk);
    for (const auto& other : seen)
      if (other.psk == p->psk.psk) refuse("a commit that injects one pre-shared key twice");
    seen.push_back(p->psk);
  }
  out.psks = seen;
  out.view.psks = seen;

  // The tree as the commit leaves it must support the group's extensions.
  check_group_support(out.tree, out.extensions);
  out.view.extensions = out.extensions;
  return out;
}

std::optional<Secret> find_psk(const PreSharedKeyId& id, const ExternalPsks* psks,
                               const GroupState* state) {
  if (const auto* external = std::get_if<ExternalPsk>(&id.psk)) {
    if (!psks) return std::nullopt;
    const auto found = psks->find(external->psk_id);
    if (found == psks->end()) return std::nullopt;
    return found->second;
  }
  const auto& resumption = std::get<ResumptionPsk>(id.psk);
  if (!state || resumption.usage != ResumptionPskUsage::application ||
      resumption.psk_group_id != state->context.group_id)
    return std::nullopt;
  for (const auto& kept : state->resumption_psks)
    if (kept.epoch == resumption.psk_epoch) return kept.secret;
  return std::nullopt;
}

std::vector<Psk> resolve_psks(const std::vector<PreSharedKeyId>& ids, const ExternalPsks* psks,
                              const GroupState* state) {
  std::vector<Psk> out;
  for (const auto& id : ids) {
    auto secret = find_psk(id, psks, state);
    if (!secret) refuse("unknown pre-shared key");
    out.push_back(Psk{id, std::move(*secret)});
  }
  return out;
}

Bytes proposal_ref(const CipherSuite& suite, const AuthenticatedContent& content) {
  return suite.ref_hash("MLS 1.0 Proposal Reference", encode_authenticated_content(content));
}

}  // namespace mls::detail
