#include "mls/key_schedule.h"

#include <stdexcept>
#include <string>

namespace mls {
namespace {

// PSKType of section 8.4.
constexpr std::uint8_t psk_type_external = 1;
constexpr std::uint8_t psk_type_resumption = 2;

void require_nh(const CipherSuite& suite, const Secret& secret, const char* what) {
  if (secret.size() != suite.hash_size())
    throw std::invalid_argument(std::string("mls: ") + what + " of the wrong size");
}

void require_suite(const CipherSuite& suite, const GroupContext& context) {
  if (context.cipher_suite != suite.id())
    throw std::invalid_argument("mls: group context of another cipher suite");
}

// What a committer and a joiner share of the schedule: everything from the joiner_secret on.
//
//   joiner_secret
//        |
//   psk_secret --> KDF.Extract --+--> DeriveSecret(., "welcome") = welcome_secret
//        |
//   ExpandWithLabel(., "epoch", GroupContext_[n], KDF.Nh) = epoch_secret
//        |
//        +--> DeriveSecret(., <label>) = the secrets of EpochSecrets
Secret member_secret(const CipherSuite& suite, const Secret& joiner_secret,
                     const Secret& psk_secret) {
  require_nh(suite, joiner_secret, "joiner_secret");
  require_nh(suite, psk_secret, "psk_secret");
  return suite.extract(joiner_secret.view(), psk_secret.view());
}

EpochSecrets epoch_secrets(const CipherSuite& suite, const Secret& member,
                           const Bytes& group_context) {
  const Secret epoch =
      suite.expand_with_label(member.view(), "epoch", group_context, suite.hash_size());
  const auto derive = [&](std::string_view label) {
    return suite.derive_secret(epoch.view(), label);
  };
  EpochSecrets s;
  s.sender_data_secret = derive("sender data");
  s.encryption_secret = derive("encryption");
  s.exporter_secret = derive("exporter");
  s.external_secret = derive("external");
  s.confirmation_key = derive("confirm");
  s.membership_key = derive("membership");
  s.resumption_psk = derive("resumption");
  s.epoch_authenticator = derive("authentication");
  s.init_secret = derive("init");
  return s;
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return Secret(a) == Secret(b);
}

}  // namespace

Secret zero_secret(const CipherSuite& suite) { return Secret(suite.hash_size()); }

NewEpoch advance_epoch(const CipherSuite& suite, const Secret& init_secret,
                       const Secret& commit_secret, const Secret& psk_secret,
                       const GroupContext& context) {
  require_nh(suite, init_secret, "init_secret");
  require_nh(suite, commit_secret, "commit_secret");
  require_suite(suite, context);
  const Bytes group_context = encode_group_context(context);

  NewEpoch out;
  const Secret pre_joiner = suite.extract(init_secret.view(), commit_secret.view());
  out.joiner_secret =
      suite.expand_with_label(pre_joiner.view(), "joiner", group_context, suite.hash_size());
  const Secret member = member_secret(suite, out.joiner_secret, psk_secret);
  out.welcome_secret = suite.derive_secret(member.view(), "welcome");
  out.secrets = epoch_secrets(suite, member, group_context);
  return out;
}

NewEpoch first_epoch(const CipherSuite& suite, const GroupContext& context, RandomSource& random) {
  Secret init_secret(suite.hash_size());
  random.fill(std::span<std::uint8_t>(init_secret.data(), init_secret.size()));
  const Secret zero = zero_secret(suite);
  return advance_epoch(suite, init_secret, zero, zero, context);
}

Secret welcome_secret(const CipherSuite& suite, const Secret& joiner_secret,
                      const Secret& psk_secret) {
  return suite.derive_secret(member_secret(suite, joiner_secret, psk_secret).view(), "welcome");
}

EpochSecrets join_epoch(const CipherSuite& suite, const Secret& joiner_secret,
                        const Secret& psk_secret, const GroupContext& context) {
  require_suite(suite, context);
  return epoch_secrets(suite, member_secret(suite, joiner_secret, psk_secret),
                       encode_group_context(context));
}

KeyPair external_key_pair(const CipherSuite& suite, const Secret& external_secret) {
  return suite.derive_hpke_key_pair(external_secret.view());
}

Secret mls_exporter(const CipherSuite& suite, const Secret& exporter_secret, std::string_view label,
                    std::span<const std::uint8_t> context, std::size_t length) {
  if (length == 0 || length > 255 * suite.hash_size())
    throw std::invalid_argument("mls: exporter length out of range");
  const Secret derived = suite.derive_secret(exporter_secret.view(), label);
  return suite.expand_with_label(derived.view(), "exported", suite.hash(context), length);
}

void write_psk_id(Writer& w, const PreSharedKeyId& id) {
  if (const auto* external = std::get_if<ExternalPsk>(&id.psk)) {
    w.u8(psk_type_external);
    w.opaque(external->psk_id);
  } else {
    const auto& resumption = std::get<ResumptionPsk>(id.psk);
    w.u8(psk_type_resumption);
    w.u8(static_cast<std::uint8_t>(resumption.usage));
    w.opaque(resumption.psk_group_id);
    w.u64(resumption.psk_epoch);
  }
  w.opaque(id.psk_nonce);
}

PreSharedKeyId read_psk_id(Reader& r) {
  PreSharedKeyId id;
  switch (r.u8()) {
    case psk_type_external:
      id.psk = ExternalPsk{r.opaque()};
      break;
    case psk_type_resumption: {
      ResumptionPsk resumption;
      const std::uint8_t usage = r.u8();
      if (usage < 1 || usage > 3) throw DecodeError("mls: unknown resumption psk usage");
      resumption.usage = static_cast<ResumptionPskUsage>(usage);
      resumption.psk_group_id = r.opaque();
      resumption.psk_epoch = r.u64();
      id.psk = std::move(resumption);
      break;
    }
    default:
      throw DecodeError("mls: unknown psk type");
  }
  id.psk_nonce = r.opaque();
  return id;
}

// psk_extracted_[i] = KDF.Extract(0, psk_[i])
// psk_input_[i]     = ExpandWithLabel(psk_extracted_[i], "derived psk", PSKLabel, KDF.Nh)
// psk_secret_[0]    = 0
// psk_secret_[i]    = KDF.Extract(psk_input_[i-1], psk_secret_[i-1])
Secret psk_secret(const CipherSuite& suite, std::span<const Psk> psks) {
  if (psks.size() > 0xffff) throw std::invalid_argument("mls: too many pre-shared keys");
  const Secret zero = zero_secret(suite);
  Secret secret = zero;
  for (std::size_t i = 0; i < psks.size(); ++i) {
    Writer label;  // PSKLabel
    write_psk_id(label, psks[i].id);
    label.u16(static_cast<std::uint16_t>(i));
    label.u16(static_cast<std::uint16_t>(psks.size()));
    const Secret extracted = suite.extract(zero.view(), psks[i].secret.view());
    const Secret input =
        suite.expand_with_label(extracted.view(), "derived psk", label.bytes(), suite.hash_size());
    secret = suite.extract(input.view(), secret.view());
  }
  return secret;
}

Bytes confirmation_tag(const CipherSuite& suite, const Secret& confirmation_key,
                       std::span<const std::uint8_t> confirmed_transcript_hash) {
  return suite.mac(confirmation_key.view(), confirmed_transcript_hash);
}

bool verify_confirmation_tag(const CipherSuite& suite, const Secret& confirmation_key,
                             std::span<const std::uint8_t> confirmed_transcript_hash,
                             std::span<const std::uint8_t> tag) {
  return equal_in_constant_time(
      confirmation_tag(suite, confirmation_key, confirmed_transcript_hash), tag);
}

Bytes membership_tag(const CipherSuite& suite, const Secret& membership_key,
                     std::span<const std::uint8_t> authenticated_content_tbm) {
  return suite.mac(membership_key.view(), authenticated_content_tbm);
}

bool verify_membership_tag(const CipherSuite& suite, const Secret& membership_key,
                           std::span<const std::uint8_t> authenticated_content_tbm,
                           std::span<const std::uint8_t> tag) {
  return equal_in_constant_time(membership_tag(suite, membership_key, authenticated_content_tbm),
                                tag);
}

}  // namespace mls
