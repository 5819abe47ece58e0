// The epoch key schedule of RFC 9420 section 8: how a group's secrets for epoch n come from
// epoch n-1's init_secret, the Commit's commit_secret, the psk_secret and GroupContext_[n];
// the same derivation for a new member who starts from the joiner_secret of a Welcome; the
// psk_secret of a list of pre-shared keys (section 8.4); MLS-Exporter (section 8.5); the
// external key pair (section 8.3); and the confirmation and membership tags (sections 6.2
// and 6.1) keyed by the epoch's secrets.
//
// Every secret is KDF.Nh bytes and lives in a `Secret`. The inputs init_secret,
// commit_secret, psk_secret and joiner_secret must be KDF.Nh bytes, and the GroupContext must
// name the suite used; anything else is refused with std::invalid_argument, as a mix-up of
// secrets or suites would be a bug. Pure functions (randomness only from the source passed
// in), safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "mls/codec.h"
#include "mls/group_context.h"
#include "mls/suite.h"

namespace mls {

// The secrets a member keeps for one epoch (the DeriveSecret outputs of section 8, table 4).
struct EpochSecrets {
  Secret sender_data_secret;
  Secret encryption_secret;
  Secret exporter_secret;
  Secret external_secret;
  Secret confirmation_key;
  Secret membership_key;
  Secret resumption_psk;
  Secret epoch_authenticator;
  Secret init_secret;  // init_secret_[n]: where the next epoch starts
};

// A new epoch as the member who commits (or processes a Commit) sees it: besides the epoch's
// secrets, the joiner_secret and welcome_secret that Welcome new members. Those two are only
// needed for the Welcome of this Commit; drop them once it is built.
struct NewEpoch {
  Secret joiner_secret;
  Secret welcome_secret;
  EpochSecrets secrets;
};

// KDF.Nh zero bytes: the commit_secret of a Commit without a path and the psk_secret when no
// pre-shared key is used.
Secret zero_secret(const CipherSuite& suite);

// Epoch n from init_secret_[n-1], commit_secret, psk_secret and GroupContext_[n].
NewEpoch advance_epoch(const CipherSuite& suite, const Secret& init_secret,
                       const Secret& commit_secret, const Secret& psk_secret,
                       const GroupContext& context);

// Epoch 0 of a new group (section 11): a fresh random init_secret, no commit_secret (zero) and
// no pre-shared key.
NewEpoch first_epoch(const CipherSuite& suite, const GroupContext& context, RandomSource& random);

// A joiner's side. The welcome_secret comes first, without the GroupContext, because it
// decrypts the GroupInfo that carries the GroupContext; with that, join_epoch gives the same
// secrets advance_epoch gave the committer.
Secret welcome_secret(const CipherSuite& suite, const Secret& joiner_secret,
                      const Secret& psk_secret);
EpochSecrets join_epoch(const CipherSuite& suite, const Secret& joiner_secret,
                        const Secret& psk_secret, const GroupContext& context);

// The HPKE key pair derived from external_secret with the suite's KEM; its public key is the
// external_pub of the ExternalPub extension (section 12.4.3.2).
KeyPair external_key_pair(const CipherSuite& suite, const Secret& external_secret);

// MLS-Exporter(label, context, length) of section 8.5:
// ExpandWithLabel(DeriveSecret(exporter_secret, label), "exported", Hash(context), length).
// `label` is taken as bytes. Throws std::invalid_argument unless 1 <= length <= 255 * KDF.Nh.
Secret mls_exporter(const CipherSuite& suite, const Secret& exporter_secret, std::string_view label,
                    std::span<const std::uint8_t> context, std::size_t length);

// Pre-shared keys (section 8.4).
enum class ResumptionPskUsage : std::uint8_t { application = 1, reinit = 2, branch = 3 };

struct ExternalPsk {
  Bytes psk_id;

  bool operator==(const ExternalPsk&) const = default;
};

struct ResumptionPsk {
  ResumptionPskUsage usage = ResumptionPskUsage::application;
  Bytes psk_group_id;
  std::uint64_t psk_epoch = 0;

  bool operator==(const ResumptionPsk&) const = default;
};

// PreSharedKeyID: the PSKType is which alternative `psk` holds.
struct PreSharedKeyId {
  std::variant<ExternalPsk, ResumptionPsk> psk;
  Bytes psk_nonce;

  bool operator==(const PreSharedKeyId&) const = default;
};

void write_psk_id(Writer& w, const PreSharedKeyId& id);
// Throws DecodeError for a PSKType or usage that isn't defined (reserved 0 included).
PreSharedKeyId read_psk_id(Reader& r);

// A pre-shared key with its identifier.
struct Psk {
  PreSharedKeyId id;
  Secret secret;
};

// psk_secret of the keys in the order given (zero_secret for none). Throws
// std::invalid_argument for more than 65535 keys (PSKLabel counts them in a uint16).
Secret psk_secret(const CipherSuite& suite, std::span<const Psk> psks);

// confirmation_tag = MAC(confirmation_key, confirmed_transcript_hash) and membership_tag =
// MAC(membership_key, AuthenticatedContentTBM). The checks compare in constant time.
Bytes confirmation_tag(const CipherSuite& suite, const Secret& confirmation_key,
                       std::span<const std::uint8_t> confirmed_transcript_hash);
bool verify_confirmation_tag(const CipherSuite& suite, const Secret& confirmation_key,
                             std::span<const std::uint8_t> confirmed_transcript_hash,
                             std::span<const std::uint8_t> tag);
Bytes membership_tag(const CipherSuite& suite, const Secret& membership_key,
                     std::span<const std::uint8_t> authenticated_content_tbm);
bool verify_membership_tag(const CipherSuite& suite, const Secret& membership_key,
                           std::span<const std::uint8_t> authenticated_content_tbm,
                           std::span<const std::uint8_t> tag);

}  // namespace mls
