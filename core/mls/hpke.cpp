// Exporters of a group's current epoch (call key, hub key, epoch authenticator) and HPKE
// sealing to a device that is in no group yet.
#include "crypto/hpke.h"
#include "core/mls/detail.h"
#include "crypto/ed25519.h"

namespace corvane::mls {

namespace {

// Derives keys from a group's epoch secrets, and seals data to a bare public key. The group
// functions load the group from the context's store and ask the library's exporter, so members in
// the same epoch arrive at equal values without sending them. The HPKE functions take no context
// and share only the cipher suite, so a pair from hpke_keypair fits both hpke_seal and hpke_open.
constexpr std::string_view call_key_label = "SFrame 1.0 Quendary call";
// Separate labels keep the two exports independent. Members derive the same key only while they
// use identical label bytes.
constexpr std::string_view hub_key_label = "quendary hub";
constexpr std::size_t xwing_encapsulation_size = 1120;

const crypto::hpke::Suite hpke_suite{crypto::hpke::xwing_kem_id, crypto::hpke::hkdf_sha256_kdf_id,
                                     crypto::hpke::aes128gcm_aead_id};

// Callers rely on the exact length, so a result of another size is an error and is never cut or
// padded.
crypto::Secret export_exact(const ::mls::Group& group, std::string_view label,
                            std::span<const std::uint8_t> context, std::size_t length) {
  crypto::Secret out =
      detail::wrapped("exporter: ", [&] { return group.export_secret(label, context, length); });
  if (out.size() != length) throw Error::literal("could not convert slice to array");
  return out;
}

}  // namespace

namespace detail {

// The 32 exported bytes serve directly as the Ed25519 seed, so each member of the epoch can
// compute the same key pair. It changes with the epoch.
HubKey hub_key(const ::mls::Group& group) {
  HubKey key;
  key.secret = export_exact(group, hub_key_label, group.group_id(), 32);
  const auto pub = wrapped("exporter: ", [&] { return crypto::ed25519::public_key(key.secret); });
  key.public_key.assign(pub.begin(), pub.end());
  return key;
}

}  // namespace detail

HubKey group_hub_key(MlsContext& ctx, std::span<const std::uint8_t> group_id) {
  return detail::hub_key(detail::load_group(ctx, group_id));
}

// Key, epoch, own leaf and members come from one loaded group, so they describe the same epoch.
// The call ID is the exporter context, which gives two calls in one epoch different keys.
CallKeyExport export_call_key(MlsContext& ctx, std::span<const std::uint8_t> group_id,
                              std::span<const std::uint8_t> call_id) {
  const ::mls::Group group = detail::load_group(ctx, group_id);
  CallKeyExport out;
  out.key = export_exact(group, call_key_label, call_id, 16);
  out.epoch = group.epoch();
  out.own_leaf = group.own_leaf().value;
  for (const auto& m : group.members()) {
    try {
      MemberIdentity id = parse_credential(m.credential);
      // The leaf index is stored because list position can't replace it: with leaves 0, 1 and 2
      // and an unreadable credential at 1, the list holds leaves 0 and 2.
      out.members.push_back(CallKeyMember{id.identity_id, m.leaf.value, id.device_key});
    } catch (const Error&) {
      // Lenient listing: an unreadable credential is left out.
    }
  }
  return out;
}

Bytes epoch_authenticator(MlsContext& ctx, std::span<const std::uint8_t> group_id) {
  const ::mls::Group group = detail::load_group(ctx, group_id);
  const crypto::Secret auth =
      detail::wrapped("exporter: ", [&] { return group.epoch_authenticator(); });
  return Bytes(auth.view().begin(), auth.view().end());
}

// The pair is derived from 32 fresh random bytes and stored nowhere here; the caller must keep the
// private key to open anything sealed to it.
HpkeKeyPair hpke_keypair() {
  auto rng = detail::os_seeded_rng();
  crypto::Secret ikm(32);
  detail::wrapped("random: ", [&] { rng->fill(std::span<std::uint8_t>(ikm.data(), ikm.size())); });
  auto pair = detail::wrapped(
      "hpke key: ", [&] { return crypto::hpke::derive_key_pair(hpke_suite.kem, ikm.view()); });
  return HpkeKeyPair{std::move(pair.public_key), std::move(pair.private_key)};
}

// The same info and aad must be given to hpke_open, or opening fails.
Bytes hpke_seal(std::span<const std::uint8_t> public_key, std::string_view info,
                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  auto rng = detail::os_seeded_rng();
  const std::span<const std::uint8_t> info_bytes(reinterpret_cast<const std::uint8_t*>(info.data()),
                                                 info.size());
  return detail::wrapped("hpke seal: ", [&] {
    return crypto::hpke::seal(hpke_suite, public_key, info_bytes, aad, plaintext, *rng);
  });
}

Bytes hpke_open(const crypto::Secret& private_key, std::string_view info,
                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  // Exactly 1120 bytes is refused too, since nothing would remain after the encapsulated key.
  if (sealed.size() <= xwing_encapsulation_size)
    throw Error::literal("too short to be HPKE-sealed");
  const std::span<const std::uint8_t> info_bytes(reinterpret_cast<const std::uint8_t*>(info.data()),
                                                 info.size());
  std::optional<Bytes> plain;
  // A library exception and an empty result end in the same error text, so the caller can't tell a
  // wrong key from altered data.
  try {
    plain = crypto::hpke::open(hpke_suite, private_key, info_bytes, aad, sealed);
  } catch (const std::exception&) {
    plain.reset();
  }
  if (!plain) throw Error::literal("couldn't open the sealed data");
  return std::move(*plain);
}

}  // namespace corvane::mls
