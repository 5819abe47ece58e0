#include "mls/suite.h"

#include <stdexcept>
#include <string>

#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "crypto/hpke.h"

namespace mls {
namespace {

constexpr auto kdf_hash = crypto::hkdf::Hash::sha256;
constexpr std::string_view label_prefix = "MLS 1.0 ";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// opaque label<V> = "MLS 1.0 " + Label, the first member of KDFLabel, SignContent and
// EncryptContext.
void prefixed_label(Writer& w, std::string_view label) {
  w.varint(label_prefix.size() + label.size());
  w.raw(as_bytes(label_prefix));
  w.raw(as_bytes(label));
}

// struct { opaque label<V>; opaque content<V>; }: SignContent and EncryptContext share it.
Bytes labelled(std::string_view label, std::span<const std::uint8_t> content) {
  Writer w;
  prefixed_label(w, label);
  w.opaque(content);
  return w.take();
}

crypto::hpke::Suite hpke_suite(std::uint16_t kem) {
  return {kem, crypto::hpke::hkdf_sha256_kdf_id, crypto::hpke::aes128gcm_aead_id};
}

// Nenc of the suite's KEM: an encapsulation of another size can't be opened.
std::size_t enc_size(std::uint16_t kem) { return kem == crypto::hpke::xwing_kem_id ? 1120 : 32; }

KeyPair from_hpke(crypto::hpke::KeyPair&& pair) {
  return {std::move(pair.private_key), std::move(pair.public_key)};
}

}  // namespace

const CipherSuite& CipherSuite::get(std::uint16_t id) {
  static const CipherSuite x25519(suite_x25519, crypto::hpke::dhkem_x25519_kem_id);
  static const CipherSuite xwing(suite_xwing, crypto::hpke::xwing_kem_id);
  switch (id) {
    case suite_x25519:
      return x25519;
    case suite_xwing:
      return xwing;
    default:
      throw std::invalid_argument("mls: cipher suite " + std::to_string(id) + " isn't offered");
  }
}

bool CipherSuite::supported(std::uint16_t id) noexcept {
  return id == suite_x25519 || id == suite_xwing;
}

Bytes CipherSuite::hash(std::span<const std::uint8_t> data) const {
  const auto digest = crypto::sha256(data);
  return Bytes(digest.begin(), digest.end());
}

Bytes CipherSuite::mac(std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> data) const {
  return crypto::hkdf::hmac(kdf_hash, key, data);
}

Secret CipherSuite::extract(std::span<const std::uint8_t> salt,
                            std::span<const std::uint8_t> ikm) const {
  return crypto::hkdf::extract(kdf_hash, salt, ikm);
}

Secret CipherSuite::expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                           std::size_t length) const {
  return crypto::hkdf::expand(kdf_hash, prk, info, length);
}

Bytes CipherSuite::seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                        std::span<const std::uint8_t> aad,
                        std::span<const std::uint8_t> plaintext) const {
  if (key.size() != key_size() || nonce.size() != nonce_size())
    throw std::invalid_argument("mls: aead key or nonce of the wrong size");
  return crypto::aes_gcm::seal(key, nonce, aad, plaintext);
}

std::optional<Bytes> CipherSuite::open(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> ciphertext) const {
  if (key.size() != key_size() || nonce.size() != nonce_size())
    throw std::invalid_argument("mls: aead key or nonce of the wrong size");
  return crypto::aes_gcm::open(key, nonce, aad, ciphertext);
}

KeyPair CipherSuite::signature_key_pair(RandomSource& random) const {
  Secret seed(32);
  random.fill(std::span<std::uint8_t>(seed.data(), seed.size()));
  Bytes public_key = signature_public_key(seed);
  return {std::move(seed), std::move(public_key)};
}

Bytes CipherSuite::signature_public_key(const Secret& private_key) const {
  const auto key = crypto::ed25519::public_key(private_key);
  return Bytes(key.begin(), key.end());
}

Bytes CipherSuite::sign(const Secret& private_key, std::span<const std::uint8_t> message) const {
  const auto signature = crypto::ed25519::sign(private_key, message);
  return Bytes(signature.begin(), signature.end());
}

bool CipherSuite::verify(std::span<const std::uint8_t> public_key,
                         std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t> signature) const {
  return crypto::ed25519::verify(public_key, message, signature);
}

KeyPair CipherSuite::derive_hpke_key_pair(std::span<const std::uint8_t> ikm) const {
  return from_hpke(crypto::hpke::derive_key_pair(kem_, ikm));
}

KeyPair CipherSuite::hpke_key_pair(RandomSource& random) const {
  return from_hpke(crypto::hpke::generate_key_pair(kem_, random));
}

HpkeCiphertext CipherSuite::hpke_seal(std::span<const std::uint8_t> public_key,
                                      std::span<const std::uint8_t> info,
                                      std::span<const std::uint8_t> aad,
                                      std::span<const std::uint8_t> plaintext,
                                      RandomSource& random) const {
  auto sender = crypto::hpke::setup_base_s(hpke_suite(kem_), public_key, info, random);
  Bytes ciphertext = sender.context.seal(aad, plaintext);
  return {std::move(sender.enc), std::move(ciphertext)};
}

std::optional<Bytes> CipherSuite::hpke_open(const Secret& private_key, const HpkeCiphertext& ct,
                                            std::span<const std::uint8_t> info,
                                            std::span<const std::uint8_t> aad) const {
  // The single-shot open splits enc || ciphertext at Nenc, so an encapsulation of another size
  // is refused here rather than shifted into the ciphertext.
  if (ct.kem_output.size() != enc_size(kem_)) return std::nullopt;
  Bytes sealed = ct.kem_output;
  sealed.insert(sealed.end(), ct.ciphertext.begin(), ct.ciphertext.end());
  return crypto::hpke::open(hpke_suite(kem_), private_key, info, aad, sealed);
}

Secret CipherSuite::expand_with_label(std::span<const std::uint8_t> secret, std::string_view label,
                                      std::span<const std::uint8_t> context,
                                      std::size_t length) const {
  // KDFLabel of section 5.1.3; its length field is a uint16.
  if (length > 0xffff) throw std::invalid_argument("mls: expand_with_label length too large");
  Writer w;
  w.u16(static_cast<std::uint16_t>(length));
  prefixed_label(w, label);
  w.opaque(context);
  return expand(secret, w.bytes(), length);
}

Secret CipherSuite::derive_secret(std::span<const std::uint8_t> secret,
                                  std::string_view label) const {
  return expand_with_label(secret, label, {}, hash_size());
}

Secret CipherSuite::derive_tree_secret(std::span<const std::uint8_t> secret, std::string_view label,
                                       std::uint32_t generation, std::size_t length) const {
  Writer context;
  context.u32(generation);
  return expand_with_label(secret, label, context.bytes(), length);
}

Bytes CipherSuite::sign_with_label(const Secret& private_key, std::string_view label,
                                   std::span<const std::uint8_t> content) const {
  return sign(private_key, labelled(label, content));
}

bool CipherSuite::verify_with_label(std::span<const std::uint8_t> public_key,
                                    std::string_view label, std::span<const std::uint8_t> content,
                                    std::span<const std::uint8_t> signature) const {
  return verify(public_key, labelled(label, content), signature);
}

HpkeCiphertext CipherSuite::encrypt_with_label(std::span<const std::uint8_t> public_key,
                                               std::string_view label,
                                               std::span<const std::uint8_t> context,
                                               std::span<const std::uint8_t> plaintext,
                                               RandomSource& random) const {
  return hpke_seal(public_key, labelled(label, context), {}, plaintext, random);
}

std::optional<Bytes> CipherSuite::decrypt_with_label(const Secret& private_key,
                                                     std::string_view label,
                                                     std::span<const std::uint8_t> context,
                                                     const HpkeCiphertext& ct) const {
  return hpke_open(private_key, ct, labelled(label, context), {});
}

Bytes CipherSuite::ref_hash(std::string_view label, std::span<const std::uint8_t> value) const {
  Writer w;
  w.opaque(as_bytes(label));
  w.opaque(value);
  return hash(w.bytes());
}

}  // namespace mls
