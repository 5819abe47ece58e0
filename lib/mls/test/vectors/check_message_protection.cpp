// message-protection.json: for a proposal, a commit and application data sent by leaf 1 of a
// two-member group, the given PublicMessage and PrivateMessage unprotect to the given content,
// and what we protect ourselves unprotects again (RFC 9420 sections 6.1 to 6.3). Application
// data is refused as a PublicMessage.
#include <array>
#include <string>

#include "mls/framing.h"
#include "mls/group_context.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

constexpr LeafIndex sender_leaf{1};

struct Keys {
  const CipherSuite& suite;
  GroupContext context;
  Secret signature_priv;
  Bytes signature_pub;
  Secret encryption_secret;
  Secret sender_data_secret;
  Secret membership_key;
};

MLSMessage envelope(const Bytes& data, WireFormat expected) {
  auto m = decode_mls_message(data);
  if (m.wire_format != expected) throw std::runtime_error("unexpected wire format");
  return m;
}

// Why the content differs from the raw value, or empty when it doesn't.
std::string differs(const AuthenticatedContent& got, ContentType type, const Bytes& raw,
                    const Keys& k) {
  if (got.content.content_type != type) return "content type";
  if (got.content.content != raw) return "content";
  if (got.content.sender != Sender::member(sender_leaf)) return "sender";
  if (got.content.group_id != k.context.group_id || got.content.epoch != k.context.epoch)
    return "group id or epoch";
  return {};
}

Outcome check_one(const nlohmann::json& c, const Keys& k, const std::string& name,
                  ContentType type) {
  const Bytes raw = hex(c.at(name));
  const SignatureKeyLookup lookup = [&k](const FramedContent&) { return k.signature_pub; };
  FramedContent own{
      k.context.group_id, k.context.epoch, Sender::member(sender_leaf), Bytes{'a', 'd'}, type, raw};

  // PublicMessage, given and our own.
  if (type == ContentType::application) {
    const auto signed_content =
        sign_content(k.suite, WireFormat::public_message, own, k.signature_priv, &k.context);
    try {
      protect_public(k.suite, signed_content, k.membership_key, k.context);
      return fail(name + ": protected as a public message");
    } catch (const std::invalid_argument&) {
    }
  } else {
    const auto given =
        decode_public_message(envelope(hex(c.at(name + "_pub")), WireFormat::public_message).body);
    const auto got = unprotect_public(k.suite, given, k.membership_key, k.context, lookup);
    if (auto why = differs(got, type, raw, k); !why.empty())
      return fail(name + "_pub: " + why + " differs");

    auto signed_content =
        sign_content(k.suite, WireFormat::public_message, own, k.signature_priv, &k.context);
    if (type == ContentType::commit) signed_content.auth.confirmation_tag = Bytes(32, 0x5c);
    const auto protected_message =
        protect_public(k.suite, signed_content, k.membership_key, k.context);
    const Bytes sent = encode_mls_message({protocol_version_mls10, WireFormat::public_message,
                                           encode_public_message(protected_message)});
    const auto back = unprotect_public(
        k.suite, decode_public_message(envelope(sent, WireFormat::public_message).body),
        k.membership_key, k.context, lookup);
    if (back != signed_content) return fail(name + ": our public message doesn't round-trip");
  }

  // PrivateMessage, given and our own.
  {
    SecretTree tree(k.suite, k.encryption_secret, 2);
    const auto given = decode_private_message(
        envelope(hex(c.at(name + "_priv")), WireFormat::private_message).body);
    const auto got =
        unprotect_private(k.suite, tree, k.sender_data_secret, given, k.context, lookup);
    if (auto why = differs(got, type, raw, k); !why.empty())
      return fail(name + "_priv: " + why + " differs");
  }
  SecretTree sender_tree(k.suite, k.encryption_secret, 2);
  SecretTree receiver_tree(k.suite, k.encryption_secret, 2);
  std::array<std::uint8_t, 32> seed{};
  crypto::ChaChaRng random(seed);
  auto signed_content =
      sign_content(k.suite, WireFormat::private_message, own, k.signature_priv, &k.context);
  if (type == ContentType::commit) signed_content.auth.confirmation_tag = Bytes(32, 0x5c);
  const auto protected_message =
      protect_private(k.suite, sender_tree, k.sender_data_secret, signed_content, 16, random);
  const Bytes sent = encode_mls_message({protocol_version_mls10, WireFormat::private_message,
                                         encode_private_message(protected_message)});
  const auto back = unprotect_private(
      k.suite, receiver_tree, k.sender_data_secret,
      decode_private_message(envelope(sent, WireFormat::private_message).body), k.context, lookup);
  if (back != signed_content) return fail(name + ": our private message doesn't round-trip");
  return pass();
}

Outcome check(const CipherSuite& suite, const nlohmann::json& c) {
  Keys k{suite,
         GroupContext{protocol_version_mls10,
                      suite.id(),
                      hex(c.at("group_id")),
                      c.at("epoch").get<std::uint64_t>(),
                      hex(c.at("tree_hash")),
                      hex(c.at("confirmed_transcript_hash")),
                      {}},
         Secret(hex(c.at("signature_priv"))),
         hex(c.at("signature_pub")),
         Secret(hex(c.at("encryption_secret"))),
         Secret(hex(c.at("sender_data_secret"))),
         Secret(hex(c.at("membership_key")))};

  const std::pair<const char*, ContentType> kinds[] = {{"proposal", ContentType::proposal},
                                                       {"commit", ContentType::commit},
                                                       {"application", ContentType::application}};
  for (const auto& [name, type] : kinds) {
    const auto out = check_one(c, k, name, type);
    if (out.kind != Outcome::Kind::pass) return out;
  }
  return pass();
}

const RegisterPerSuite reg("message-protection.json", check);

}  // namespace
