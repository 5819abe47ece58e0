#include "mls/framing.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "mls/errors.h"
#include "mls/extensions.h"
#include "mls/key_schedule.h"

namespace mls {
namespace {

constexpr std::size_t reuse_guard_size = 4;

// The wire structure of Proposal and Commit (RFC 9420 sections 5.3, 7.2, 10, 12.1 and 12.4),
// walked only to find where a body ends. Every field is read as strictly as the codec reads
// it, so a body that is cut short or malformed is refused here already.
namespace body {

void u16_list(Reader& r) {
  r.each([](Reader& e) { e.u16(); });
}

void credential(Reader& r) {
  switch (r.u16()) {
    case 1:  // basic: opaque identity<V>
      r.vector();
      return;
    case 2:  // x509: Certificate certificates<V>, each opaque cert_data<V>
      r.each([](Reader& e) { e.vector(); });
      return;
    default:
      throw DecodeError("mls: unknown credential type");
  }
}

void leaf_node(Reader& r) {
  r.vector();  // encryption_key
  r.vector();  // signature_key
  credential(r);
  for (int i = 0; i < 5; ++i) u16_list(r);  // capabilities: versions ... credentials
  switch (r.u8()) {
    case 1:  // key_package: Lifetime
      r.u64();
      r.u64();
      break;
    case 2:  // update
      break;
    case 3:  // commit: parent_hash
      r.vector();
      break;
    default:
      throw DecodeError("mls: unknown leaf node source");
  }
  read_extensions(r);
  r.vector();  // signature
}

void key_package(Reader& r) {
  r.u16();     // version
  r.u16();     // cipher_suite
  r.vector();  // init_key
  leaf_node(r);
  read_extensions(r);
  r.vector();  // signature
}

void proposal(Reader& r) {
  switch (r.u16()) {
    case 1:  // add
      key_package(r);
      return;
    case 2:  // update
      leaf_node(r);
      return;
    case 3:  // remove
      r.u32();
      return;
    case 4:  // psk
      read_psk_id(r);
      return;
    case 5:        // reinit
      r.vector();  // group_id
      r.u16();     // version
      r.u16();     // cipher_suite
      read_extensions(r);
      return;
    case 6:        // external_init
      r.vector();  // kem_output
      return;
    case 7:  // group_context_extensions
      read_extensions(r);
      return;
    default:
      throw DecodeError("mls: unknown proposal type");
  }
}

void commit(Reader& r) {
  r.each([](Reader& e) {
    switch (e.u8()) {
      case 1:
        proposal(e);
        return;
      case 2:  // reference: opaque ProposalRef<V>
        e.vector();
        return;
      default:
        throw DecodeError("mls: unknown proposal-or-reference type");
    }
  });
  if (r.present()) {  // UpdatePath
    leaf_node(r);
    r.each([](Reader& node) {
      node.vector();              // encryption_key
      node.each([](Reader& ct) {  // encrypted_path_secret: HPKECiphertext list
        ct.vector();              // kem_output
        ct.vector();              // ciphertext
      });
    });
  }
}

}  // namespace body

// The bytes of the content that follows in `r`, as FramedContent and PrivateMessageContent
// hold it.
Bytes read_content(Reader& r, ContentType type) {
  if (type == ContentType::application) return r.opaque();
  const auto start = r.rest();
  if (type == ContentType::proposal)
    body::proposal(r);
  else
    body::commit(r);
  return Bytes(start.begin(), start.begin() + (start.size() - r.remaining()));
}

void write_content(Writer& w, ContentType type, const Bytes& content) {
  if (type == ContentType::application)
    w.opaque(content);
  else
    w.raw(content);
}

ContentType read_content_type(Reader& r) {
  const auto v = r.u8();
  if (v < 1 || v > 3) throw DecodeError("mls: unknown content type");
  return static_cast<ContentType>(v);
}

WireFormat read_wire_format(Reader& r) {
  const auto v = r.u16();
  if (v < 1 || v > 5) throw DecodeError("mls: unknown wire format");
  return static_cast<WireFormat>(v);
}

bool signs_group_context(SenderType type) {
  return type == SenderType::member || type == SenderType::new_member_commit;
}

// Only members send any content type; external senders and new members proposing send
// proposals, and a new member joining by external commit sends its commit.
bool sender_may_send(const FramedContent& c) {
  switch (c.sender.type) {
    case SenderType::member:
      return true;
    case SenderType::external:
    case SenderType::new_member_proposal:
      return c.content_type == ContentType::proposal;
    case SenderType::new_member_commit:
      return c.content_type == ContentType::commit;
  }
  return false;
}

RatchetType ratchet_for(ContentType type) {
  return type == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

Bytes private_content_aad(const PrivateMessage& m) {
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  w.opaque(m.authenticated_data);
  return w.take();
}

Bytes sender_data_aad(const PrivateMessage& m) {
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  return w.take();
}

Secret guarded_nonce(const Secret& nonce, std::span<const std::uint8_t, reuse_guard_size> guard) {
  Secret out(nonce);
  for (std::size_t i = 0; i < reuse_guard_size; ++i) out.data()[i] ^= guard[i];
  return out;
}

Bytes authenticated_content_tbm(const AuthenticatedContent& c, const GroupContext& context) {
  Writer w;
  w.raw(framed_content_tbs(c.wire_format, c.content, &context));
  write_auth_data(w, c.auth, c.content.content_type);
  return w.take();
}

}  // namespace

void write_sender(Writer& w, const Sender& sender) {
  w.u8(static_cast<std::uint8_t>(sender.type));
  if (sender.type == SenderType::member) w.u32(sender.leaf.value);
  if (sender.type == SenderType::external) w.u32(sender.sender_index);
}

Sender read_sender(Reader& r) {
  switch (r.u8()) {
    case 1:
      return Sender::member(LeafIndex{r.u32()});
    case 2:
      return Sender::external(r.u32());
    case 3:
      return Sender::new_member_proposal();
    case 4:
      return Sender::new_member_commit();
    default:
      throw DecodeError("mls: unknown sender type");
  }
}

void write_framed_content(Writer& w, const FramedContent& c) {
  w.opaque(c.group_id);
  w.u64(c.epoch);
  write_sender(w, c.sender);
  w.opaque(c.authenticated_data);
  w.u8(static_cast<std::uint8_t>(c.content_type));
  write_content(w, c.content_type, c.content);
}

FramedContent read_framed_content(Reader& r) {
  FramedContent c;
  c.group_id = r.opaque();
  c.epoch = r.u64();
  c.sender = read_sender(r);
  c.authenticated_data = r.opaque();
  c.content_type = read_content_type(r);
  c.content = read_content(r, c.content_type);
  return c;
}

void write_auth_data(Writer& w, const FramedContentAuthData& auth, ContentType type) {
  const bool commit = type == ContentType::commit;
  if (commit != auth.confirmation_tag.has_value())
    throw std::invalid_argument(commit ? "mls: a commit needs a confirmation tag"
                                       : "mls: only a commit has a confirmation tag");
  w.opaque(auth.signature);
  if (commit) w.opaque(*auth.confirmation_tag);
}

FramedContentAuthData read_auth_data(Reader& r, ContentType type) {
  FramedContentAuthData auth;
  auth.signature = r.opaque();
  if (type == ContentType::commit) auth.confirmation_tag = r.opaque();
  return auth;
}

Bytes encode_authenticated_content(const AuthenticatedContent& c) {
  Writer w;
  w.u16(static_cast<std::uint16_t>(c.wire_format));
  write_framed_content(w, c.content);
  write_auth_data(w, c.auth, c.content.content_type);
  return w.take();
}

AuthenticatedContent decode_authenticated_content(std::span<const std::uint8_t> data) {
  return decode_all<AuthenticatedContent>(data, [](Reader& r) {
    AuthenticatedContent c;
    c.wire_format = read_wire_format(r);
    c.content = read_framed_content(r);
    c.auth = read_auth_data(r, c.content.content_type);
    return c;
  });
}

Bytes encode_public_message(const PublicMessage& m) {
  const bool member = m.content.sender.type == SenderType::member;
  if (member != m.membership_tag.has_value())
    throw std::invalid_argument(member
                                    ? "mls: a member's public message needs a membership tag"
                                    : "mls: only a member's public message has a membership tag");
  Writer w;
  write_framed_content(w, m.content);
  write_auth_data(w, m.auth, m.content.content_type);
  if (member) w.opaque(*m.membership_tag);
  return w.take();
}

PublicMessage decode_public_message(std::span<const std::uint8_t> data) {
  return decode_all<PublicMessage>(data, [](Reader& r) {
    PublicMessage m;
    m.content = read_framed_content(r);
    m.auth = read_auth_data(r, m.content.content_type);
    if (m.content.sender.type == SenderType::member) m.membership_tag = r.opaque();
    return m;
  });
}

Bytes encode_private_message(const PrivateMessage& m) {
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  w.opaque(m.authenticated_data);
  w.opaque(m.encrypted_sender_data);
  w.opaque(m.ciphertext);
  return w.take();
}

PrivateMessage decode_private_message(std::span<const std::uint8_t> data) {
  return decode_all<PrivateMessage>(data, [](Reader& r) {
    PrivateMessage m;
    m.group_id = r.opaque();
    m.epoch = r.u64();
    m.content_type = read_content_type(r);
    m.authenticated_data = r.opaque();
    m.encrypted_sender_data = r.opaque();
    m.ciphertext = r.opaque();
    return m;
  });
}

Bytes encode_mls_message(const MLSMessage& m) {
  Writer w;
  w.u16(m.version);
  w.u16(static_cast<std::uint16_t>(m.wire_format));
  w.raw(m.body);
  return w.take();
}

MLSMessage decode_mls_message(std::span<const std::uint8_t> data) {
  Reader r(data);
  MLSMessage m;
  m.version = r.u16();
  if (m.version != protocol_version_mls10) throw DecodeError("mls: unsupported protocol version");
  m.wire_format = read_wire_format(r);
  m.body = r.raw(r.remaining());
  return m;
}

Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                         const GroupContext* context) {
  Writer w;
  w.u16(protocol_version_mls10);
  w.u16(static_cast<std::uint16_t>(wire_format));
  write_framed_content(w, content);
  if (signs_group_context(content.sender.type)) {
    if (context == nullptr)
      throw std::invalid_argument("mls: this sender's content is signed with the group context");
    write_group_context(w, *context);
  }
  return w.take();
}

AuthenticatedContent sign_content(const CipherSuite& suite, WireFormat wire_format,
                                  FramedContent content, const Secret& signature_key,
                                  const GroupContext* context) {
  AuthenticatedContent out;
  out.wire_format = wire_format;
  out.auth.signature = suite.sign_with_label(signature_key, "FramedContentTBS",
                                             framed_content_tbs(wire_format, content, context));
  out.content = std::move(content);
  return out;
}

bool verify_content(const CipherSuite& suite, const AuthenticatedContent& content,
                    std::span<const std::uint8_t> signature_public_key,
                    const GroupContext* context) {
  return suite.verify_with_label(signature_public_key, "FramedContentTBS",
                                 framed_content_tbs(content.wire_format, content.content, context),
                                 content.auth.signature);
}

PublicMessage protect_public(const CipherSuite& suite, const AuthenticatedContent& content,
                             const Secret& membership_key, const GroupContext& context) {
  if (content.wire_format != WireFormat::public_message)
    throw std::invalid_argument("mls: content not signed for a public message");
  if (content.content.content_type == ContentType::application)
    throw std::invalid_argument("mls: application data can't be sent as a public message");
  if (!sender_may_send(content.content))
    throw std::invalid_argument("mls: this sender type can't send this content type");
  PublicMessage m{content.content, content.auth, std::nullopt};
  if (content.content.sender.type == SenderType::member)
    m.membership_tag =
        membership_tag(suite, membership_key, authenticated_content_tbm(content, context));
  return m;
}

AuthenticatedContent unprotect_public(const CipherSuite& suite, const PublicMessage& message,
                                      const Secret& membership_key, const GroupContext& context,
                                      const SignatureKeyLookup& signature_key) {
  if (message.content.content_type == ContentType::application)
    throw ProtocolError("mls: application data in a public message");
  if (!sender_may_send(message.content))
    throw ProtocolError("mls: this sender type may not send this content type");
  AuthenticatedContent c{WireFormat::public_message, message.content, message.auth};
  if (message.content.sender.type == SenderType::member) {
    if (!message.membership_tag ||
        !verify_membership_tag(suite, membership_key, authenticated_content_tbm(c, context),
                               *message.membership_tag))
      throw ProtocolError("mls: membership tag doesn't verify");
  }
  if (!verify_content(suite, c, signature_key(c.content), &context))
    throw ProtocolError("mls: signature doesn't verify");
  return c;
}

PrivateMessage protect_private(const CipherSuite& suite, SecretTree& tree,
                               const Secret& sender_data_secret,
                               const AuthenticatedContent& content, std::size_t padding,
                               RandomSource& random) {
  const FramedContent& c = content.content;
  if (content.wire_format != WireFormat::private_message)
    throw std::invalid_argument("mls: content not signed for a private message");
  if (c.sender.type != SenderType::member)
    throw std::invalid_argument("mls: only members send private messages");

  // PrivateMessageContent: the content, its auth data and the zero padding.
  Writer plain;
  write_content(plain, c.content_type, c.content);
  write_auth_data(plain, content.auth, c.content_type);
  plain.raw(Bytes(padding, 0));

  PrivateMessage m;
  m.group_id = c.group_id;
  m.epoch = c.epoch;
  m.content_type = c.content_type;
  m.authenticated_data = c.authenticated_data;

  const auto generation = tree.next(c.sender.leaf, ratchet_for(c.content_type));
  std::array<std::uint8_t, reuse_guard_size> guard{};
  random.fill(guard);
  m.ciphertext =
      suite.seal(generation.keys.key.view(), guarded_nonce(generation.keys.nonce, guard).view(),
                 private_content_aad(m), plain.bytes());

  Writer sender_data;
  sender_data.u32(c.sender.leaf.value);
  sender_data.u32(generation.generation);
  sender_data.raw(guard);
  const KeyAndNonce sender_keys = sender_data_keys(suite, sender_data_secret, m.ciphertext);
  m.encrypted_sender_data = suite.seal(sender_keys.key.view(), sender_keys.nonce.view(),
                                       sender_data_aad(m), sender_data.bytes());
  return m;
}

AuthenticatedContent unprotect_private(const CipherSuite& suite, SecretTree& tree,
                                       const Secret& sender_data_secret,
                                       const PrivateMessage& message, const GroupContext& context,
                                       const SignatureKeyLookup& signature_key) {
  const KeyAndNonce sender_keys = sender_data_keys(suite, sender_data_secret, message.ciphertext);
  const auto sender_data = suite.open(sender_keys.key.view(), sender_keys.nonce.view(),
                                      sender_data_aad(message), message.encrypted_sender_data);
  if (!sender_data) throw ProtocolError("mls: sender data doesn't decrypt");
  Reader sd(*sender_data);
  const LeafIndex leaf{sd.u32()};
  const std::uint32_t generation = sd.u32();
  std::array<std::uint8_t, reuse_guard_size> guard{};
  const Bytes guard_bytes = sd.raw(reuse_guard_size);
  std::copy(guard_bytes.begin(), guard_bytes.end(), guard.begin());
  sd.finish();
  if (leaf.value >= tree.leaves()) throw ProtocolError("mls: sender outside the tree");

  // The sender's key is looked up from what the header shows before its ratchet is touched,
  // so a leaf that isn't a member never moves a ratchet on.
  AuthenticatedContent c;
  c.wire_format = WireFormat::private_message;
  c.content.group_id = message.group_id;
  c.content.epoch = message.epoch;
  c.content.sender = Sender::member(leaf);
  c.content.authenticated_data = message.authenticated_data;
  c.content.content_type = message.content_type;
  const Bytes sender_key = signature_key(c.content);

  const RatchetType type = ratchet_for(message.content_type);
  const KeyAndNonce keys = tree.get(leaf, type, generation);
  const auto plain = suite.open(keys.key.view(), guarded_nonce(keys.nonce, guard).view(),
                                private_content_aad(message), message.ciphertext);
  if (!plain) throw ProtocolError("mls: message doesn't decrypt");
  tree.erase(leaf, type, generation);

  Reader r(*plain);
  c.content.content = read_content(r, message.content_type);
  c.auth = read_auth_data(r, message.content_type);
  const auto padding = r.rest();
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; }))
    throw DecodeError("mls: padding that isn't zero");

  if (!verify_content(suite, c, sender_key, &context))
    throw ProtocolError("mls: signature doesn't verify");
  return c;
}

KeyAndNonce sender_data_keys(const CipherSuite& suite, const Secret& sender_data_secret,
                             std::span<const std::uint8_t> ciphertext) {
  const auto sample = ciphertext.first(std::min(ciphertext.size(), suite.hash_size()));
  return {suite.expand_with_label(sender_data_secret.view(), "key", sample, suite.key_size()),
          suite.expand_with_label(sender_data_secret.view(), "nonce", sample, suite.nonce_size())};
}

}  // namespace mls
