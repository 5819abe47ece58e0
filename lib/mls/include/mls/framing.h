// Message framing and protection of RFC 9420 section 6: the content a member authenticates
// (FramedContent, signed as FramedContentTBS), PublicMessage with its membership tag,
// PrivateMessage with its sender data and content encrypted under the secret tree's keys, and
// the MLSMessage envelope.
//
// Proposal and Commit bodies are carried as their encoded bytes and not interpreted here; this
// module knows their wire structure only well enough to find where one ends. A proposal type,
// credential type or leaf node source that RFC 9420 doesn't define therefore can't be decoded
// and is refused with `DecodeError`.
//
// The protect / unprotect functions hold no group state: they take the suite, the keys and the
// GroupContext they need. Unprotecting checks what the message itself can show (membership
// tag, decryption, padding, the sender allowed for the content type, the signature under the
// key the caller's lookup gives); whether the group id and epoch are the group's, and whether
// the sender may act, is for the caller. Malformed input throws DecodeError; a message that
// fails a check throws ProtocolError (errors.h); a content that can't be protected as asked
// throws std::invalid_argument.
//
// Plain values and free functions; the only state touched is the SecretTree passed in, so use
// one tree from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "mls/codec.h"
#include "mls/group_context.h"
#include "mls/secret_tree.h"
#include "mls/suite.h"
#include "mls/tree_math.h"

namespace mls {

// protocol_version_mls10 (group_context.h) is the one version defined.
using ProtocolVersion = std::uint16_t;

enum class WireFormat : std::uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5,
};

enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };

enum class SenderType : std::uint8_t {
  member = 1,
  external = 2,
  new_member_proposal = 3,
  new_member_commit = 4,
};

struct Sender {
  SenderType type = SenderType::member;
  LeafIndex leaf;                  // member only
  std::uint32_t sender_index = 0;  // external only: the index into external_senders

  static Sender member(LeafIndex leaf) { return {SenderType::member, leaf, 0}; }
  static Sender external(std::uint32_t index) { return {SenderType::external, {}, index}; }
  static Sender new_member_proposal() { return {SenderType::new_member_proposal, {}, 0}; }
  static Sender new_member_commit() { return {SenderType::new_member_commit, {}, 0}; }

  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  ContentType content_type = ContentType::application;
  // application: the application data. proposal / commit: the encoded Proposal or Commit,
  // exactly as it sits in the message (it has no length prefix of its own).
  Bytes content;

  bool operator==(const FramedContent&) const = default;
};

struct FramedContentAuthData {
  Bytes signature;
  std::optional<Bytes> confirmation_tag;  // present exactly for commits

  bool operator==(const FramedContentAuthData&) const = default;
};

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::private_message;
  FramedContent content;
  FramedContentAuthData auth;

  bool operator==(const AuthenticatedContent&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  std::optional<Bytes> membership_tag;  // present exactly for member senders

  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;

  bool operator==(const PrivateMessage&) const = default;
};

// The envelope. `body` is the encoded PublicMessage, PrivateMessage, Welcome, GroupInfo or
// KeyPackage named by `wire_format`; decoding the envelope doesn't decode the body.
struct MLSMessage {
  ProtocolVersion version = protocol_version_mls10;
  WireFormat wire_format = WireFormat::private_message;
  Bytes body;

  bool operator==(const MLSMessage&) const = default;
};

void write_sender(Writer& w, const Sender& sender);
Sender read_sender(Reader& r);
void write_framed_content(Writer& w, const FramedContent& content);
FramedContent read_framed_content(Reader& r);
// The confirmation tag is written for commits, and a commit without one is refused.
void write_auth_data(Writer& w, const FramedContentAuthData& auth, ContentType type);
FramedContentAuthData read_auth_data(Reader& r, ContentType type);

Bytes encode_authenticated_content(const AuthenticatedContent& content);
AuthenticatedContent decode_authenticated_content(std::span<const std::uint8_t> data);
Bytes encode_public_message(const PublicMessage& message);
PublicMessage decode_public_message(std::span<const std::uint8_t> data);
Bytes encode_private_message(const PrivateMessage& message);
PrivateMessage decode_private_message(std::span<const std::uint8_t> data);
Bytes encode_mls_message(const MLSMessage& message);
// Refuses versions other than mls10 and wire formats RFC 9420 doesn't define.
MLSMessage decode_mls_message(std::span<const std::uint8_t> data);

// FramedContentTBS. `context` is needed (and only used) for member and new_member_commit
// senders; without it they are std::invalid_argument.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                         const GroupContext* context);

// SignWithLabel(signature_key, "FramedContentTBS", FramedContentTBS). A commit's confirmation
// tag isn't signed: the caller sets auth.confirmation_tag once the transcript hash is known.
AuthenticatedContent sign_content(const CipherSuite& suite, WireFormat wire_format,
                                  FramedContent content, const Secret& signature_key,
                                  const GroupContext* context);
bool verify_content(const CipherSuite& suite, const AuthenticatedContent& content,
                    std::span<const std::uint8_t> signature_public_key,
                    const GroupContext* context);

// Gives the signature public key of a message's sender, or throws when it has none. It sees the
// whole content because a new member's key is in the message's own Add or Commit. For a
// PrivateMessage (member senders only) it is asked before the content is decrypted, with the
// header fields filled in and the content still empty.
using SignatureKeyLookup = std::function<Bytes(const FramedContent&)>;

// A signed public_message content as a PublicMessage, with the membership tag for a member
// sender. Application data is refused: it may only travel as a PrivateMessage. (A sender that
// isn't a member has no membership key; it can fill in a PublicMessage itself.)
PublicMessage protect_public(const CipherSuite& suite, const AuthenticatedContent& content,
                             const Secret& membership_key, const GroupContext& context);
AuthenticatedContent unprotect_public(const CipherSuite& suite, const PublicMessage& message,
                                      const Secret& membership_key, const GroupContext& context,
                                      const SignatureKeyLookup& signature_key);

// A signed private_message content of a member as a PrivateMessage under the next generation
// of the sender's ratchet (handshake for proposals and commits, application for application
// data), with `padding` zero bytes and a random reuse guard.
PrivateMessage protect_private(const CipherSuite& suite, SecretTree& tree,
                               const Secret& sender_data_secret,
                               const AuthenticatedContent& content, std::size_t padding,
                               RandomSource& random);
// Uses up the generation the message was sent under once its content decrypts.
AuthenticatedContent unprotect_private(const CipherSuite& suite, SecretTree& tree,
                                       const Secret& sender_data_secret,
                                       const PrivateMessage& message, const GroupContext& context,
                                       const SignatureKeyLookup& signature_key);

// The sender data key and nonce: ExpandWithLabel(sender_data_secret, "key" / "nonce",
// ciphertext_sample, AEAD.Nk / AEAD.Nn), the sample being the ciphertext's first KDF.Nh bytes
// (all of it when shorter).
KeyAndNonce sender_data_keys(const CipherSuite& suite, const Secret& sender_data_secret,
                             std::span<const std::uint8_t> ciphertext);

}  // namespace mls
