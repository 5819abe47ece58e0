#include "mls/credential.h"

#include <string>

namespace mls {

Credential Credential::basic(Bytes identity) {
  Credential c;
  c.type = credential_basic;
  c.identity = std::move(identity);
  return c;
}

Credential Credential::x509(std::vector<Bytes> certificates) {
  Credential c;
  c.type = credential_x509;
  c.certificates = std::move(certificates);
  return c;
}

void write_credential(Writer& w, const Credential& credential) {
  w.u16(credential.type);
  switch (credential.type) {
    case credential_basic:
      w.opaque(credential.identity);
      break;
    case credential_x509:
      w.vector([&](Writer& inner) {
        for (const auto& cert : credential.certificates) inner.opaque(cert);
      });
      break;
    default:
      throw std::invalid_argument("mls: credential type " + std::to_string(credential.type) +
                                  " can't be encoded");
  }
}

Credential read_credential(Reader& r) {
  Credential c;
  c.type = r.u16();
  switch (c.type) {
    case credential_basic:
      c.identity = r.opaque();
      break;
    case credential_x509:
      r.each([&](Reader& inner) { c.certificates.push_back(inner.opaque()); });
      break;
    default:
      throw DecodeError("mls: unknown credential type " + std::to_string(c.type));
  }
  return c;
}

}  // namespace mls
