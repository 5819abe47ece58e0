// Proposals (RFC 9420 section 12.1) and commits (12.4): their encodings.
#include <string>
#include <type_traits>

#include "mls/messages.h"

namespace mls {
namespace {

// ProposalOrRefType.
constexpr std::uint8_t proposal_by_value = 1;
constexpr std::uint8_t proposal_by_reference = 2;

void write_proposal_body(Writer& w, const AddProposal& p) { write_key_package(w, p.key_package); }
void write_proposal_body(Writer& w, const UpdateProposal& p) { write_leaf_node(w, p.leaf_node); }
void write_proposal_body(Writer& w, const RemoveProposal& p) { w.u32(p.removed.value); }
void write_proposal_body(Writer& w, const PreSharedKeyProposal& p) { write_psk_id(w, p.psk); }
void write_proposal_body(Writer& w, const ReInitProposal& p) {
  w.opaque(p.group_id);
  w.u16(p.version);
  w.u16(p.cipher_suite);
  write_extensions(w, p.extensions);
}
void write_proposal_body(Writer& w, const ExternalInitProposal& p) { w.opaque(p.kem_output); }
void write_proposal_body(Writer& w, const GroupContextExtensionsProposal& p) {
  write_extensions(w, p.extensions);
}

void write_proposal_or_ref(Writer& w, const ProposalOrRef& p) {
  if (const auto* ref = std::get_if<Bytes>(&p.value)) {
    w.u8(proposal_by_reference);
    w.opaque(*ref);
  } else {
    w.u8(proposal_by_value);
    write_proposal(w, std::get<Proposal>(p.value));
  }
}

ProposalOrRef read_proposal_or_ref(Reader& r) {
  const auto type = r.u8();
  switch (type) {
    case proposal_by_value:
      return {read_proposal(r)};
    case proposal_by_reference:
      return {r.opaque()};
    default:
      throw DecodeError("mls: unknown proposal-or-reference type " + std::to_string(type));
  }
}

}  // namespace

// The variant's alternatives are in ProposalType order, add (1) first.
using ProposalBody = decltype(Proposal::body);
static_assert(std::is_same_v<std::variant_alternative_t<0, ProposalBody>, AddProposal>);
static_assert(
    std::is_same_v<std::variant_alternative_t<6, ProposalBody>, GroupContextExtensionsProposal>);
ProposalType Proposal::type() const { return static_cast<ProposalType>(body.index() + 1); }

void write_proposal(Writer& w, const Proposal& p) {
  w.u16(static_cast<std::uint16_t>(p.type()));
  std::visit([&](const auto& body) { write_proposal_body(w, body); }, p.body);
}

Proposal read_proposal(Reader& r) {
  const auto type = r.u16();
  switch (static_cast<ProposalType>(type)) {
    case ProposalType::add:
      return {AddProposal{read_key_package(r)}};
    case ProposalType::update:
      return {UpdateProposal{read_leaf_node(r)}};
    case ProposalType::remove:
      return {RemoveProposal{LeafIndex{r.u32()}}};
    case ProposalType::psk:
      return {PreSharedKeyProposal{read_psk_id(r)}};
    case ProposalType::reinit: {
      ReInitProposal p;
      p.group_id = r.opaque();
      p.version = r.u16();
      p.cipher_suite = r.u16();
      p.extensions = read_extensions(r);
      return {std::move(p)};
    }
    case ProposalType::external_init:
      return {ExternalInitProposal{r.opaque()}};
    case ProposalType::group_context_extensions:
      return {GroupContextExtensionsProposal{read_extensions(r)}};
  }
  throw DecodeError("mls: unknown proposal type " + std::to_string(type));
}

Bytes encode_proposal(const Proposal& p) {
  Writer w;
  write_proposal(w, p);
  return w.take();
}

Proposal decode_proposal(std::span<const std::uint8_t> data) {
  return decode_all<Proposal>(data, read_proposal);
}

void write_commit(Writer& w, const Commit& c) {
  w.vector([&](Writer& inner) {
    for (const auto& p : c.proposals) write_proposal_or_ref(inner, p);
  });
  w.optional(c.path ? &*c.path : nullptr,
             [](Writer& o, const UpdatePath& path) { write_update_path(o, path); });
}

Commit read_commit(Reader& r) {
  Commit c;
  r.each([&](Reader& e) { c.proposals.push_back(read_proposal_or_ref(e)); });
  if (r.present()) c.path = read_update_path(r);
  return c;
}

Bytes encode_commit(const Commit& c) {
  Writer w;
  write_commit(w, c);
  return w.take();
}

Commit decode_commit(std::span<const std::uint8_t> data) {
  return decode_all<Commit>(data, read_commit);
}

}  // namespace mls
