// The handshake structures of RFC 9420 that sit above framing and the tree: key packages
// (section 10) with their creation and validation (10.1), proposals (12.1), commits (12.4),
// GroupInfo (12.4.3) and Welcome with its GroupSecrets (12.4.3.1), and their encodings.
//
// Decoding is strict like the rest of the codec (DecodeError, trailing bytes included), and
// encoding is canonical, so a decoded value re-encodes to the same bytes. A proposal type or
// proposal-or-reference type that RFC 9420 doesn't define can't be decoded (its body has no
// length to skip). Key package validation throws ProtocolError; creating a key package the
// caller's inputs make invalid throws std::invalid_argument. GroupSecrets hold secrets and are
// encoded into a `Secret`.
//
// Plain values and pure functions (randomness only from the source passed in), safe to use
// from any thread on values that aren't shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "mls/codec.h"
#include "mls/extensions.h"
#include "mls/group_context.h"
#include "mls/key_schedule.h"
#include "mls/secret_tree.h"
#include "mls/suite.h"
#include "mls/tree.h"
#include "mls/treekem.h"

namespace mls {

// Extension types of the MLS Extension Types registry (RFC 9420 section 17.3). The first five
// are RFC 9420's own "default" extensions, which are never listed in capabilities.
inline constexpr std::uint16_t ext_application_id = 0x0001;
inline constexpr std::uint16_t ext_ratchet_tree = 0x0002;
inline constexpr std::uint16_t ext_required_capabilities = 0x0003;
inline constexpr std::uint16_t ext_external_pub = 0x0004;
inline constexpr std::uint16_t ext_external_senders = 0x0005;
// last_resort (KeyPackage, empty data): not one of RFC 9420's own entries (they stop at
// 0x0005, with GREASE values 0x_A_A and private use 0xF000-0xFFFF) but the registry's entry
// added by the MLS extensions document. Not a default extension, so a key package carrying it
// lists it in its leaf node's capabilities.
inline constexpr std::uint16_t ext_last_resort = 0x000A;

// Proposal types of section 17.4.
enum class ProposalType : std::uint16_t {
  add = 1,
  update = 2,
  remove = 3,
  psk = 4,
  reinit = 5,
  external_init = 6,
  group_context_extensions = 7,
};

struct KeyPackage {
  std::uint16_t version = protocol_version_mls10;
  std::uint16_t cipher_suite = 0;
  HpkePublicKey init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;  // over KeyPackageTBS with the label "KeyPackageTBS"

  Bytes to_be_signed() const;
  void sign(const CipherSuite& suite, const Secret& signature_private_key);
  bool verify(const CipherSuite& suite) const;
  // RefHash("MLS 1.0 KeyPackage Reference", encoded key package).
  Bytes ref(const CipherSuite& suite) const;
  bool operator==(const KeyPackage&) const = default;
};

void write_key_package(Writer& w, const KeyPackage& kp);
KeyPackage read_key_package(Reader& r);
Bytes encode_key_package(const KeyPackage& kp);
KeyPackage decode_key_package(std::span<const std::uint8_t> data);

// A new key package with the private keys that go with it.
struct KeyPackageBundle {
  KeyPackage key_package;
  Secret init_private_key;        // for init_key: opens the Welcome's group secrets
  Secret encryption_private_key;  // for the leaf node's encryption_key
};

// A key package of `suite` for `credential`: fresh HPKE key pairs for the init key and the
// leaf's encryption key, a leaf node of source key_package with `capabilities`, `lifetime` and
// `leaf_extensions` signed with `signature_key` (its public key becomes the leaf's signature
// key), and `kp_extensions`. Throws std::invalid_argument when the result wouldn't pass
// validate_key_package: a non-default extension (last_resort among them), in the leaf or the
// key package, that `capabilities` doesn't list, or a credential type it doesn't list.
KeyPackageBundle create_key_package(const CipherSuite& suite, const Credential& credential,
                                    const Secret& signature_key, Capabilities capabilities,
                                    Lifetime lifetime, std::vector<Extension> leaf_extensions,
                                    std::vector<Extension> kp_extensions, RandomSource& random);

// Section 10.1 for a key package on its own: version mls10 and the suite given, the key
// package's signature under its leaf's signature key, the leaf node by validate_leaf_node
// (source key_package, its lifetime covering `now` when given), every non-default extension of
// the key package listed in the leaf's capabilities, and an init key other than the leaf's
// encryption key. What the group it joins requires (required capabilities, credential support
// and key uniqueness across the members) is checked with validate_leaf_node against the
// group's tree. Throws ProtocolError.
void validate_key_package(const CipherSuite& suite, const KeyPackage& kp,
                          std::optional<std::uint64_t> now);

// The data of the required_capabilities extension (section 11.1).
struct RequiredCapabilities {
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  bool operator==(const RequiredCapabilities&) const = default;
};
Bytes encode_required_capabilities(const RequiredCapabilities& rc);
RequiredCapabilities decode_required_capabilities(std::span<const std::uint8_t> data);

struct AddProposal {
  KeyPackage key_package;
  bool operator==(const AddProposal&) const = default;
};
struct UpdateProposal {
  LeafNode leaf_node;
  bool operator==(const UpdateProposal&) const = default;
};
struct RemoveProposal {
  LeafIndex removed;
  bool operator==(const RemoveProposal&) const = default;
};
struct PreSharedKeyProposal {
  PreSharedKeyId psk;
  bool operator==(const PreSharedKeyProposal&) const = default;
};
struct ReInitProposal {
  Bytes group_id;
  std::uint16_t version = protocol_version_mls10;
  std::uint16_t cipher_suite = 0;
  std::vector<Extension> extensions;
  bool operator==(const ReInitProposal&) const = default;
};
struct ExternalInitProposal {
  Bytes kem_output;
  bool operator==(const ExternalInitProposal&) const = default;
};
struct GroupContextExtensionsProposal {
  std::vector<Extension> extensions;
  bool operator==(const GroupContextExtensionsProposal&) const = default;
};

struct Proposal {
  std::variant<AddProposal, UpdateProposal, RemoveProposal, PreSharedKeyProposal, ReInitProposal,
               ExternalInitProposal, GroupContextExtensionsProposal>
      body;

  ProposalType type() const;
  bool operator==(const Proposal&) const = default;
};

void write_proposal(Writer& w, const Proposal& p);
Proposal read_proposal(Reader& r);
Bytes encode_proposal(const Proposal& p);
Proposal decode_proposal(std::span<const std::uint8_t> data);

// A proposal inside a commit: by value, or by the reference of a standalone proposal
// (RefHash("MLS 1.0 Proposal Reference", the AuthenticatedContent that carried it)).
struct ProposalOrRef {
  std::variant<Proposal, Bytes> value;
  bool is_reference() const { return std::holds_alternative<Bytes>(value); }
  bool operator==(const ProposalOrRef&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  bool operator==(const Commit&) const = default;
};

void write_commit(Writer& w, const Commit& c);
Commit read_commit(Reader& r);
Bytes encode_commit(const Commit& c);
Commit decode_commit(std::span<const std::uint8_t> data);

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  LeafIndex signer;
  Bytes signature;  // over GroupInfoTBS with the label "GroupInfoTBS"

  Bytes to_be_signed() const;
  void sign(const CipherSuite& suite, const Secret& signature_private_key);
  bool verify(const CipherSuite& suite, std::span<const std::uint8_t> signer_public_key) const;
  bool operator==(const GroupInfo&) const = default;
};

void write_group_info(Writer& w, const GroupInfo& gi);
GroupInfo read_group_info(Reader& r);
Bytes encode_group_info(const GroupInfo& gi);
GroupInfo decode_group_info(std::span<const std::uint8_t> data);

struct GroupSecrets {
  Secret joiner_secret;
  std::optional<Secret> path_secret;
  std::vector<PreSharedKeyId> psks;
  bool operator==(const GroupSecrets&) const = default;
};

Secret encode_group_secrets(const GroupSecrets& gs);
GroupSecrets decode_group_secrets(std::span<const std::uint8_t> data);

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
  std::uint16_t cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  bool operator==(const Welcome&) const = default;
};

void write_welcome(Writer& w, const Welcome& welcome);
Welcome read_welcome(Reader& r);
Bytes encode_welcome(const Welcome& welcome);
Welcome decode_welcome(std::span<const std::uint8_t> data);

// The welcome key and nonce of section 12.4.3.1, from the welcome secret:
// ExpandWithLabel(welcome_secret, "key" / "nonce", "", AEAD.Nk / AEAD.Nn). The GroupInfo is
// sealed under them with empty additional data; each GroupSecrets is
// EncryptWithLabel(init_key, "Welcome", encrypted_group_info, GroupSecrets).
KeyAndNonce welcome_key_nonce(const CipherSuite& suite, const Secret& welcome_secret);

}  // namespace mls
