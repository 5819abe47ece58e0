// GroupInfo (RFC 9420 section 12.4.3), GroupSecrets and Welcome (12.4.3.1): encodings, the
// GroupInfo signature and the welcome key and nonce.
#include <algorithm>

#include "crypto/secret.h"
#include "mls/messages.h"

namespace mls {
namespace {

// The GroupInfo fields before the signature: what GroupInfo and GroupInfoTBS share.
void write_group_info_content(Writer& w, const GroupInfo& gi) {
  write_group_context(w, gi.group_context);
  write_extensions(w, gi.extensions);
  w.opaque(gi.confirmation_tag);
  w.u32(gi.signer.value);
}

// An opaque<V> read straight into a Secret, the plain copy wiped.
Secret read_secret(Reader& r) {
  Bytes plain = r.opaque();
  Secret secret(plain);
  crypto::wipe(plain.data(), plain.size());
  return secret;
}

void write_encrypted_group_secrets(Writer& w, const EncryptedGroupSecrets& egs) {
  w.opaque(egs.new_member);
  write_hpke_ciphertext(w, egs.encrypted_group_secrets);
}

EncryptedGroupSecrets read_encrypted_group_secrets(Reader& r) {
  EncryptedGroupSecrets egs;
  egs.new_member = r.opaque();
  egs.encrypted_group_secrets = read_hpke_ciphertext(r);
  return egs;
}

}  // namespace

void write_group_info(Writer& w, const GroupInfo& gi) {
  write_group_info_content(w, gi);
  w.opaque(gi.signature);
}

GroupInfo read_group_info(Reader& r) {
  GroupInfo gi;
  gi.group_context = read_group_context(r);
  gi.extensions = read_extensions(r);
  gi.confirmation_tag = r.opaque();
  gi.signer = LeafIndex{r.u32()};
  gi.signature = r.opaque();
  return gi;
}

Bytes encode_group_info(const GroupInfo& gi) {
  Writer w;
  write_group_info(w, gi);
  return w.take();
}

GroupInfo decode_group_info(std::span<const std::uint8_t> data) {
  return decode_all<GroupInfo>(data, read_group_info);
}

Bytes GroupInfo::to_be_signed() const {
  Writer w;
  write_group_info_content(w, *this);
  return w.take();
}

void GroupInfo::sign(const CipherSuite& suite, const Secret& signature_private_key) {
  signature = suite.sign_with_label(signature_private_key, "GroupInfoTBS", to_be_signed());
}

bool GroupInfo::verify(const CipherSuite& suite,
                       std::span<const std::uint8_t> signer_public_key) const {
  return suite.verify_with_label(signer_public_key, "GroupInfoTBS", to_be_signed(), signature);
}

// The secrets go straight into the output: only the length prefixes and the PSK ids, which
// aren't secret, pass through a Writer (whose buffer may be copied as it grows).
Secret encode_group_secrets(const GroupSecrets& gs) {
  Writer joiner_prefix;
  joiner_prefix.varint(gs.joiner_secret.size());
  Writer path_prefix;
  path_prefix.boolean(gs.path_secret.has_value());
  if (gs.path_secret) path_prefix.varint(gs.path_secret->size());
  Writer psks;
  psks.vector([&](Writer& inner) {
    for (const auto& psk : gs.psks) write_psk_id(inner, psk);
  });

  const std::span<const std::uint8_t> pieces[] = {
      joiner_prefix.bytes(), gs.joiner_secret.view(), path_prefix.bytes(),
      gs.path_secret ? gs.path_secret->view() : std::span<const std::uint8_t>{}, psks.bytes()};
  std::size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  Secret out(size);
  std::uint8_t* at = out.data();
  for (auto piece : pieces) at = std::copy(piece.begin(), piece.end(), at);
  return out;
}

GroupSecrets decode_group_secrets(std::span<const std::uint8_t> data) {
  return decode_all<GroupSecrets>(data, [](Reader& r) {
    GroupSecrets gs;
    gs.joiner_secret = read_secret(r);
    if (r.present()) gs.path_secret = read_secret(r);
    r.each([&](Reader& e) { gs.psks.push_back(read_psk_id(e)); });
    return gs;
  });
}

void write_welcome(Writer& w, const Welcome& welcome) {
  w.u16(welcome.cipher_suite);
  w.vector([&](Writer& inner) {
    for (const auto& s : welcome.secrets) write_encrypted_group_secrets(inner, s);
  });
  w.opaque(welcome.encrypted_group_info);
}

Welcome read_welcome(Reader& r) {
  Welcome welcome;
  welcome.cipher_suite = r.u16();
  r.each([&](Reader& e) { welcome.secrets.push_back(read_encrypted_group_secrets(e)); });
  welcome.encrypted_group_info = r.opaque();
  return welcome;
}

Bytes encode_welcome(const Welcome& welcome) {
  Writer w;
  write_welcome(w, welcome);
  return w.take();
}

Welcome decode_welcome(std::span<const std::uint8_t> data) {
  return decode_all<Welcome>(data, read_welcome);
}

KeyAndNonce welcome_key_nonce(const CipherSuite& suite, const Secret& welcome_secret) {
  return {suite.expand_with_label(welcome_secret.view(), "key", {}, suite.key_size()),
          suite.expand_with_label(welcome_secret.view(), "nonce", {}, suite.nonce_size())};
}

}  // namespace mls
