// Key packages (RFC 9420 section 10): encoding, signature, reference, creation and the
// validation of section 10.1; and the required_capabilities extension's data.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "mls/errors.h"
#include "mls/messages.h"

namespace mls {
namespace {

// The KeyPackage fields before the signature: what KeyPackage and KeyPackageTBS share.
void write_key_package_content(Writer& w, const KeyPackage& kp) {
  w.u16(kp.version);
  w.u16(kp.cipher_suite);
  write_hpke_public_key(w, kp.init_key);
  write_leaf_node(w, kp.leaf_node);
  write_extensions(w, kp.extensions);
}

void write_u16s(Writer& w, const std::vector<std::uint16_t>& values) {
  w.vector([&](Writer& inner) {
    for (auto v : values) inner.u16(v);
  });
}

std::vector<std::uint16_t> read_u16s(Reader& r) {
  std::vector<std::uint16_t> values;
  r.each([&](Reader& inner) { values.push_back(inner.u16()); });
  return values;
}

// Extension types 1..5 are RFC 9420's defaults, understood by every client and never listed.
bool default_extension(std::uint16_t type) { return type >= 1 && type <= 5; }

// The first non-default extension of `extensions` that `capabilities` doesn't list.
const Extension* unlisted_extension(const std::vector<Extension>& extensions,
                                    const Capabilities& capabilities) {
  for (const auto& ext : extensions) {
    if (default_extension(ext.type)) continue;
    const auto& listed = capabilities.extensions;
    if (std::find(listed.begin(), listed.end(), ext.type) == listed.end()) return &ext;
  }
  return nullptr;
}

[[noreturn]] void refuse(const std::string& why) { throw ProtocolError("mls: " + why); }

}  // namespace

void write_key_package(Writer& w, const KeyPackage& kp) {
  write_key_package_content(w, kp);
  w.opaque(kp.signature);
}

KeyPackage read_key_package(Reader& r) {
  KeyPackage kp;
  kp.version = r.u16();
  kp.cipher_suite = r.u16();
  kp.init_key = read_hpke_public_key(r);
  kp.leaf_node = read_leaf_node(r);
  kp.extensions = read_extensions(r);
  kp.signature = r.opaque();
  return kp;
}

Bytes encode_key_package(const KeyPackage& kp) {
  Writer w;
  write_key_package(w, kp);
  return w.take();
}

KeyPackage decode_key_package(std::span<const std::uint8_t> data) {
  return decode_all<KeyPackage>(data, read_key_package);
}

Bytes KeyPackage::to_be_signed() const {
  Writer w;
  write_key_package_content(w, *this);
  return w.take();
}

void KeyPackage::sign(const CipherSuite& suite, const Secret& signature_private_key) {
  signature = suite.sign_with_label(signature_private_key, "KeyPackageTBS", to_be_signed());
}

bool KeyPackage::verify(const CipherSuite& suite) const {
  return suite.verify_with_label(leaf_node.signature_key.data, "KeyPackageTBS", to_be_signed(),
                                 signature);
}

Bytes KeyPackage::ref(const CipherSuite& suite) const {
  return suite.ref_hash("MLS 1.0 KeyPackage Reference", encode_key_package(*this));
}

KeyPackageBundle create_key_package(const CipherSuite& suite, const Credential& credential,
                                    const Secret& signature_key, Capabilities capabilities,
                                    Lifetime lifetime, std::vector<Extension> leaf_extensions,
                                    std::vector<Extension> kp_extensions, RandomSource& random) {
  // Refused before any key is drawn: the caller asked for a package no member would accept.
  if (const Extension* ext = unlisted_extension(kp_extensions, capabilities))
    throw std::invalid_argument("mls: key package extension " + std::to_string(ext->type) +
                                " isn't listed in the capabilities");
  if (const Extension* ext = unlisted_extension(leaf_extensions, capabilities))
    throw std::invalid_argument("mls: leaf node extension " + std::to_string(ext->type) +
                                " isn't listed in the capabilities");
  const auto& credentials = capabilities.credentials;
  if (std::find(credentials.begin(), credentials.end(), credential.type) == credentials.end())
    throw std::invalid_argument("mls: the capabilities don't list the credential's type");

  KeyPair init = suite.hpke_key_pair(random);
  KeyPair encryption = suite.hpke_key_pair(random);

  KeyPackageBundle out;
  LeafNode& leaf = out.key_package.leaf_node;
  leaf.encryption_key.data = std::move(encryption.public_key);
  leaf.signature_key.data = suite.signature_public_key(signature_key);
  leaf.credential = credential;
  leaf.capabilities = std::move(capabilities);
  leaf.source = LeafNodeSource::key_package;
  leaf.lifetime = lifetime;
  leaf.extensions = std::move(leaf_extensions);
  leaf.sign(suite, signature_key, {}, LeafIndex{});

  out.key_package.version = protocol_version_mls10;
  out.key_package.cipher_suite = suite.id();
  out.key_package.init_key.data = std::move(init.public_key);
  out.key_package.extensions = std::move(kp_extensions);
  out.key_package.sign(suite, signature_key);
  out.init_private_key = std::move(init.private_key);
  out.encryption_private_key = std::move(encryption.private_key);
  return out;
}

void validate_key_package(const CipherSuite& suite, const KeyPackage& kp,
                          std::optional<std::uint64_t> now) {
  if (kp.version != protocol_version_mls10) refuse("key package of another protocol version");
  if (kp.cipher_suite != suite.id()) refuse("key package of another cipher suite");
  if (!kp.verify(suite)) refuse("key package signature doesn't verify");
  LeafNodeRules rules;
  rules.source = LeafNodeSource::key_package;
  rules.now = now;
  validate_leaf_node(suite, RatchetTree{}, kp.leaf_node, rules);
  if (const Extension* ext = unlisted_extension(kp.extensions, kp.leaf_node.capabilities))
    refuse("key package extension " + std::to_string(ext->type) +
           " isn't listed in its leaf's capabilities");
  if (kp.init_key == kp.leaf_node.encryption_key)
    refuse("key package init key is its leaf's encryption key");
}

Bytes encode_required_capabilities(const RequiredCapabilities& rc) {
  Writer w;
  write_u16s(w, rc.extensions);
  write_u16s(w, rc.proposals);
  write_u16s(w, rc.credentials);
  return w.take();
}

RequiredCapabilities decode_required_capabilities(std::span<const std::uint8_t> data) {
  return decode_all<RequiredCapabilities>(data, [](Reader& r) {
    RequiredCapabilities rc;
    rc.extensions = read_u16s(r);
    rc.proposals = read_u16s(r);
    rc.credentials = read_u16s(r);
    return rc;
  });
}

}  // namespace mls
