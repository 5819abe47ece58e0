#include "crypto/hpke.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/x25519.h"
#include "crypto/xwing.h"

namespace crypto::hpke {
namespace {

using hkdf::Hash;

constexpr std::string_view version_label = "HPKE-v1";
constexpr std::size_t x25519_size = 32;
constexpr std::size_t xwing_eseed_size = 64;

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 2> u16(std::size_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Concatenation into a wiping buffer: labeled inputs carry key material.
Secret concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  Secret out(size);
  std::size_t at = 0;
  for (auto p : parts) {
    std::copy(p.begin(), p.end(), out.data() + at);
    at += p.size();
  }
  return out;
}

std::span<const std::uint8_t, 32> fixed32(std::span<const std::uint8_t> s) {
  return std::span<const std::uint8_t, 32>(s.data(), 32);
}

// ---- Identifiers ---------------------------------------------------------------------------

bool is_xwing(std::uint16_t kem) { return kem == xwing_kem_id || kem == xwing_draft_kem_id; }

void check_kem(std::uint16_t kem) {
  if (kem != dhkem_x25519_kem_id && !is_xwing(kem))
    throw std::invalid_argument("hpke: unsupported KEM");
}

std::size_t enc_size(std::uint16_t kem) {
  check_kem(kem);
  return is_xwing(kem) ? xwing::ciphertext_size : x25519_size;
}

Hash kdf_hash(std::uint16_t kdf) {
  switch (kdf) {
    case hkdf_sha256_kdf_id:
      return Hash::sha256;
    case hkdf_sha384_kdf_id:
      return Hash::sha384;
    case hkdf_sha512_kdf_id:
      return Hash::sha512;
    default:
      throw std::invalid_argument("hpke: unsupported KDF");
  }
}

// Nk and Nn.
std::pair<std::size_t, std::size_t> aead_sizes(std::uint16_t aead) {
  switch (aead) {
    case aes128gcm_aead_id:
      return {16, aes_gcm::nonce_size};
    case aes256gcm_aead_id:
      return {32, aes_gcm::nonce_size};
    case export_only_aead_id:
      return {0, 0};
    default:
      throw std::invalid_argument("hpke: unsupported AEAD");
  }
}

void check_suite(const Suite& suite) {
  check_kem(suite.kem);
  kdf_hash(suite.kdf);
  aead_sizes(suite.aead);
}

void check_can_encrypt(const Suite& suite) {
  check_suite(suite);
  if (suite.aead == export_only_aead_id)
    throw std::invalid_argument("hpke: the export-only AEAD cannot seal or open");
}

// "KEM" || I2OSP(kem_id, 2)
std::array<std::uint8_t, 5> kem_suite_id(std::uint16_t kem) {
  return {'K', 'E', 'M', static_cast<std::uint8_t>(kem >> 8), static_cast<std::uint8_t>(kem)};
}

// "HPKE" || I2OSP(kem_id, 2) || I2OSP(kdf_id, 2) || I2OSP(aead_id, 2)
std::array<std::uint8_t, 10> hpke_suite_id(const Suite& s) {
  return {'H',
          'P',
          'K',
          'E',
          static_cast<std::uint8_t>(s.kem >> 8),
          static_cast<std::uint8_t>(s.kem),
          static_cast<std::uint8_t>(s.kdf >> 8),
          static_cast<std::uint8_t>(s.kdf),
          static_cast<std::uint8_t>(s.aead >> 8),
          static_cast<std::uint8_t>(s.aead)};
}

// ---- Labeled derivations (RFC 9180 §4) -----------------------------------------------------

Secret labeled_extract(Hash hash, std::span<const std::uint8_t> suite_id,
                       std::span<const std::uint8_t> salt, std::string_view label,
                       std::span<const std::uint8_t> ikm) {
  const Secret labeled_ikm = concat({text(version_label), suite_id, text(label), ikm});
  return hkdf::extract(hash, salt, labeled_ikm.view());
}

Secret labeled_expand(Hash hash, std::span<const std::uint8_t> suite_id,
                      std::span<const std::uint8_t> prk, std::string_view label,
                      std::span<const std::uint8_t> info, std::size_t length) {
  if (length > 255 * hkdf::hash_size(hash)) throw std::invalid_argument("hpke: output too long");
  const Secret labeled_info =
      concat({u16(length), text(version_label), suite_id, text(label), info});
  return hkdf::expand(hash, prk, labeled_info.view(), length);
}

// ---- DHKEM(X25519, HKDF-SHA256) (RFC 9180 §4.1, §7.1.3) --------------------------------------

KeyPair dhkem_derive(std::span<const std::uint8_t> ikm) {
  const auto sid = kem_suite_id(dhkem_x25519_kem_id);
  const Secret dkp_prk = labeled_extract(Hash::sha256, sid, {}, "dkp_prk", ikm);
  Secret sk = labeled_expand(Hash::sha256, sid, dkp_prk.view(), "sk", {}, x25519_size);
  const auto pk = x25519::public_key(fixed32(sk.view()));
  return {std::move(sk), Bytes(pk.begin(), pk.end())};
}

std::optional<Secret> dh(std::span<const std::uint8_t> sk, std::span<const std::uint8_t> pk) {
  auto shared = x25519::shared(fixed32(sk), fixed32(pk));
  if (!shared) return std::nullopt;
  Secret out{std::span<const std::uint8_t>(*shared)};
  wipe(shared->data(), shared->size());
  return out;
}

// ExtractAndExpand(dh, enc || pkRm)
Secret dhkem_shared_secret(const Secret& dh_value, std::span<const std::uint8_t> enc,
                           std::span<const std::uint8_t> pk_r) {
  const auto sid = kem_suite_id(dhkem_x25519_kem_id);
  const Secret eae_prk = labeled_extract(Hash::sha256, sid, {}, "eae_prk", dh_value.view());
  Bytes kem_context(enc.begin(), enc.end());
  kem_context.insert(kem_context.end(), pk_r.begin(), pk_r.end());
  return labeled_expand(Hash::sha256, sid, eae_prk.view(), "shared_secret", kem_context,
                        x25519_size);
}

// ---- X-Wing ------------------------------------------------------------------------------

Secret shake256(std::span<const std::uint8_t> input, std::size_t length) {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  Secret out(length);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), input.data(), input.size()) != 1 ||
      EVP_DigestFinalXOF(ctx.get(), out.data(), length) != 1)
    throw std::runtime_error("hpke: SHAKE256 failed");
  return out;
}

KeyPair xwing_derive(std::uint16_t kem, std::span<const std::uint8_t> ikm) {
  Secret seed;
  if (kem == xwing_kem_id) {
    // draft-connolly-cfrg-xwing-kem-06, "Use in HPKE".
    seed = shake256(ikm, xwing::seed_size);
  } else {
    // draft-ietf-hpke-pq: SHAKE256.LabeledDerive(ikm, "DeriveKeyPair", "", 32), where
    // LabeledDerive(ikm, label, context, L) hashes
    // ikm || "HPKE-v1" || suite_id || I2OSP(len(label), 2) || label || I2OSP(L, 2) || context.
    constexpr std::string_view label = "DeriveKeyPair";
    const auto sid = kem_suite_id(kem);
    const Secret labeled_ikm = concat(
        {ikm, text(version_label), sid, u16(label.size()), text(label), u16(xwing::seed_size)});
    seed = shake256(labeled_ikm.view(), xwing::seed_size);
  }
  Bytes pk = xwing::public_key_from_seed(seed);
  return {std::move(seed), std::move(pk)};
}

// Decap without the exception: std::nullopt when the KEM refuses (DHKEM: a zero DH result).
std::optional<Secret> try_decap(std::uint16_t kem, std::span<const std::uint8_t> enc,
                                const Secret& sk) {
  if (enc.size() != enc_size(kem)) throw std::invalid_argument("hpke: wrong encapsulation size");
  if (sk.size() != (is_xwing(kem) ? xwing::seed_size : x25519_size))
    throw std::invalid_argument("hpke: wrong private key size");
  if (is_xwing(kem)) return xwing::decapsulate(sk, enc);
  const std::optional<Secret> dh_value = dh(sk.view(), enc);
  if (!dh_value) return std::nullopt;
  const auto pk_r = x25519::public_key(fixed32(sk.view()));
  return dhkem_shared_secret(*dh_value, enc, pk_r);
}

}  // namespace

// ---- KEM ---------------------------------------------------------------------------------

KeyPair derive_key_pair(std::uint16_t kem, std::span<const std::uint8_t> ikm) {
  check_kem(kem);
  return is_xwing(kem) ? xwing_derive(kem, ikm) : dhkem_derive(ikm);
}

KeyPair generate_key_pair(std::uint16_t kem, RandomSource& random) {
  check_kem(kem);
  if (is_xwing(kem)) {
    Secret seed(xwing::seed_size);
    random.fill({seed.data(), seed.size()});
    Bytes pk = xwing::public_key_from_seed(seed);
    return {std::move(seed), std::move(pk)};
  }
  Secret ikm(x25519_size);
  random.fill({ikm.data(), ikm.size()});
  return dhkem_derive(ikm.view());
}

Encapsulation encap_derand(std::uint16_t kem, std::span<const std::uint8_t> public_key,
                           std::span<const std::uint8_t> ikm_e) {
  check_kem(kem);
  if (is_xwing(kem)) {
    if (public_key.size() != xwing::public_key_size)
      throw std::invalid_argument("hpke: wrong public key size");
    if (ikm_e.size() != xwing_eseed_size)
      throw std::invalid_argument("hpke: wrong encapsulation randomness size");
    auto e = xwing::encapsulate_derand(
        public_key, std::span<const std::uint8_t, xwing_eseed_size>(ikm_e.data(), ikm_e.size()));
    if (!e) throw std::runtime_error("hpke: the public key is refused");
    return {std::move(e->ciphertext), std::move(e->shared_secret)};
  }
  if (public_key.size() != x25519_size) throw std::invalid_argument("hpke: wrong public key size");
  KeyPair ephemeral = dhkem_derive(ikm_e);
  const std::optional<Secret> dh_value = dh(ephemeral.private_key.view(), public_key);
  if (!dh_value) throw std::runtime_error("hpke: the public key is refused");
  Secret shared = dhkem_shared_secret(*dh_value, ephemeral.public_key, public_key);
  return {std::move(ephemeral.public_key), std::move(shared)};
}

Encapsulation encap(std::uint16_t kem, std::span<const std::uint8_t> public_key,
                    RandomSource& random) {
  check_kem(kem);
  Secret ikm_e(is_xwing(kem) ? xwing_eseed_size : x25519_size);
  random.fill({ikm_e.data(), ikm_e.size()});
  return encap_derand(kem, public_key, ikm_e.view());
}

Secret decap(std::uint16_t kem, std::span<const std::uint8_t> enc, const Secret& private_key) {
  check_kem(kem);
  std::optional<Secret> shared = try_decap(kem, enc, private_key);
  if (!shared) throw std::runtime_error("hpke: decapsulation failed");
  return std::move(*shared);
}

// ---- Key schedule and context ------------------------------------------------------------

KeySchedule key_schedule(const Suite& suite, const Secret& shared_secret,
                         std::span<const std::uint8_t> info) {
  check_suite(suite);
  const Hash hash = kdf_hash(suite.kdf);
  const auto [nk, nn] = aead_sizes(suite.aead);
  const auto sid = hpke_suite_id(suite);

  KeySchedule ks;
  const Secret psk_id_hash = labeled_extract(hash, sid, {}, "psk_id_hash", {});
  const Secret info_hash = labeled_extract(hash, sid, {}, "info_hash", info);
  ks.key_schedule_context.push_back(0x00);  // mode_base
  ks.key_schedule_context.insert(ks.key_schedule_context.end(), psk_id_hash.view().begin(),
                                 psk_id_hash.view().end());
  ks.key_schedule_context.insert(ks.key_schedule_context.end(), info_hash.view().begin(),
                                 info_hash.view().end());
  ks.secret = labeled_extract(hash, sid, shared_secret.view(), "secret", {});  // psk = ""
  ks.key = labeled_expand(hash, sid, ks.secret.view(), "key", ks.key_schedule_context, nk);
  ks.base_nonce =
      labeled_expand(hash, sid, ks.secret.view(), "base_nonce", ks.key_schedule_context, nn);
  ks.exporter_secret = labeled_expand(hash, sid, ks.secret.view(), "exp", ks.key_schedule_context,
                                      hkdf::hash_size(hash));
  return ks;
}

Context::Context(const Suite& suite, KeySchedule schedule)
    : suite_(suite),
      key_(std::move(schedule.key)),
      base_nonce_(std::move(schedule.base_nonce)),
      exporter_secret_(std::move(schedule.exporter_secret)) {
  check_suite(suite);
  const auto [nk, nn] = aead_sizes(suite.aead);
  if (key_.size() != nk || base_nonce_.size() != nn ||
      exporter_secret_.size() != hkdf::hash_size(kdf_hash(suite.kdf)))
    throw std::invalid_argument("hpke: the key schedule does not fit the suite");
}

Bytes Context::nonce() const {
  Bytes nonce(base_nonce_.view().begin(), base_nonce_.view().end());
  for (std::size_t i = 0; i < sizeof(seq_); ++i)
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  return nonce;
}

Bytes Context::seal(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  check_can_encrypt(suite_);
  if (seq_ == std::numeric_limits<std::uint64_t>::max())
    throw std::runtime_error("hpke: message limit reached");
  Bytes ciphertext = aes_gcm::seal(key_.view(), nonce(), aad, plaintext);
  ++seq_;
  return ciphertext;
}

std::optional<Bytes> Context::open(std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> ciphertext) {
  check_can_encrypt(suite_);
  if (seq_ == std::numeric_limits<std::uint64_t>::max())
    throw std::runtime_error("hpke: message limit reached");
  std::optional<Bytes> plaintext = aes_gcm::open(key_.view(), nonce(), aad, ciphertext);
  if (plaintext) ++seq_;
  return plaintext;
}

Secret Context::export_secret(std::span<const std::uint8_t> exporter_context,
                              std::size_t length) const {
  return labeled_expand(kdf_hash(suite_.kdf), hpke_suite_id(suite_), exporter_secret_.view(), "sec",
                        exporter_context, length);
}

// ---- Setup and single-shot ---------------------------------------------------------------

Sender setup_base_s(const Suite& suite, std::span<const std::uint8_t> public_key,
                    std::span<const std::uint8_t> info, RandomSource& random) {
  check_suite(suite);
  Encapsulation e = encap(suite.kem, public_key, random);
  return {std::move(e.enc), Context(suite, key_schedule(suite, e.shared_secret, info))};
}

Sender setup_base_s_derand(const Suite& suite, std::span<const std::uint8_t> public_key,
                           std::span<const std::uint8_t> info,
                           std::span<const std::uint8_t> ikm_e) {
  check_suite(suite);
  Encapsulation e = encap_derand(suite.kem, public_key, ikm_e);
  return {std::move(e.enc), Context(suite, key_schedule(suite, e.shared_secret, info))};
}

Context setup_base_r(const Suite& suite, std::span<const std::uint8_t> enc,
                     const Secret& private_key, std::span<const std::uint8_t> info) {
  check_suite(suite);
  const Secret shared = decap(suite.kem, enc, private_key);
  return Context(suite, key_schedule(suite, shared, info));
}

Bytes seal(const Suite& suite, std::span<const std::uint8_t> public_key,
           std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
           std::span<const std::uint8_t> plaintext, RandomSource& random) {
  check_can_encrypt(suite);
  Sender sender = setup_base_s(suite, public_key, info, random);
  const Bytes ciphertext = sender.context.seal(aad, plaintext);
  Bytes out = std::move(sender.enc);
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

std::optional<Bytes> open(const Suite& suite, const Secret& private_key,
                          std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> sealed) {
  check_can_encrypt(suite);
  if (private_key.size() != (is_xwing(suite.kem) ? xwing::seed_size : x25519_size))
    throw std::invalid_argument("hpke: wrong private key size");
  const std::size_t nenc = enc_size(suite.kem);
  if (sealed.size() < nenc + aes_gcm::tag_size) return std::nullopt;
  const std::optional<Secret> shared = try_decap(suite.kem, sealed.first(nenc), private_key);
  if (!shared) return std::nullopt;
  Context context(suite, key_schedule(suite, *shared, info));
  return context.open(aad, sealed.subspan(nenc));
}

}  // namespace crypto::hpke
