// messages.json: every structure decodes and re-encodes to the same bytes. The MLSMessage
// wrappers are opened down to their bodies (and a PublicMessage's proposal or commit content),
// each layer re-encoded on its own.
#include <functional>
#include <string>

#include "mls/framing.h"
#include "mls/messages.h"
#include "mls/tree.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

using RoundTrip = std::function<Bytes(std::span<const std::uint8_t>)>;

template <class Decode, class Encode>
RoundTrip round_trip(Decode decode, Encode encode) {
  return [=](std::span<const std::uint8_t> data) { return encode(decode(data)); };
}

// A proposal of the kind named, decoded whole: the header gives Proposal, the vectors each
// kind's body without the type.
template <class Body>
RoundTrip proposal_body(ProposalType type) {
  return [=](std::span<const std::uint8_t> data) {
    Writer w;
    w.u16(static_cast<std::uint16_t>(type));
    w.raw(data);
    const Proposal p = decode_proposal(w.bytes());
    if (!std::holds_alternative<Body>(p.body)) throw DecodeError("decoded as another kind");
    const Bytes whole = encode_proposal(p);
    return Bytes(whole.begin() + 2, whole.end());
  };
}

// The body of an MLSMessage of `format`, round-tripped by `body`, re-wrapped.
RoundTrip message(WireFormat format, RoundTrip body) {
  return [=](std::span<const std::uint8_t> data) {
    MLSMessage m = decode_mls_message(data);
    if (m.wire_format != format) throw DecodeError("mls message of another wire format");
    m.body = body(m.body);
    return encode_mls_message(m);
  };
}

// A PublicMessage whose content must be of `type`, its proposal or commit round-tripped too.
RoundTrip public_message(ContentType type) {
  return [=](std::span<const std::uint8_t> data) {
    PublicMessage m = decode_public_message(data);
    if (m.content.content_type != type) throw DecodeError("public message of another content");
    if (type == ContentType::proposal)
      m.content.content = encode_proposal(decode_proposal(m.content.content));
    if (type == ContentType::commit)
      m.content.content = encode_commit(decode_commit(m.content.content));
    return encode_public_message(m);
  };
}

Outcome check(const nlohmann::json& c) {
  const std::pair<const char*, RoundTrip> fields[] = {
      {"mls_welcome", message(WireFormat::welcome, round_trip(decode_welcome, encode_welcome))},
      {"mls_group_info",
       message(WireFormat::group_info, round_trip(decode_group_info, encode_group_info))},
      {"mls_key_package",
       message(WireFormat::key_package, round_trip(decode_key_package, encode_key_package))},
      {"ratchet_tree", round_trip(decode_ratchet_tree, encode_ratchet_tree)},
      {"group_secrets",
       [](std::span<const std::uint8_t> data) {
         const Secret s = encode_group_secrets(decode_group_secrets(data));
         return Bytes(s.view().begin(), s.view().end());
       }},
      {"add_proposal", proposal_body<AddProposal>(ProposalType::add)},
      {"update_proposal", proposal_body<UpdateProposal>(ProposalType::update)},
      {"remove_proposal", proposal_body<RemoveProposal>(ProposalType::remove)},
      {"pre_shared_key_proposal", proposal_body<PreSharedKeyProposal>(ProposalType::psk)},
      {"re_init_proposal", proposal_body<ReInitProposal>(ProposalType::reinit)},
      {"external_init_proposal", proposal_body<ExternalInitProposal>(ProposalType::external_init)},
      {"group_context_extensions_proposal",
       proposal_body<GroupContextExtensionsProposal>(ProposalType::group_context_extensions)},
      {"commit", round_trip(decode_commit, encode_commit)},
      {"public_message_application",
       message(WireFormat::public_message, public_message(ContentType::application))},
      {"public_message_proposal",
       message(WireFormat::public_message, public_message(ContentType::proposal))},
      {"public_message_commit",
       message(WireFormat::public_message, public_message(ContentType::commit))},
      {"private_message", message(WireFormat::private_message,
                                  round_trip(decode_private_message, encode_private_message))},
  };
  for (const auto& [name, trip] : fields) {
    const Bytes encoded = hex(c.at(name));
    Bytes again;
    try {
      again = trip(encoded);
    } catch (const std::exception& e) {
      return fail(std::string(name) + ": " + e.what());
    }
    MLS_EXPECT_EQ(again, encoded, std::string("re-encoded ") + name);
  }
  return pass();
}

const Register reg("messages.json", check);

}  // namespace
