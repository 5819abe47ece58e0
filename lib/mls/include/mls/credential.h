// Credentials of RFC 9420 section 5.3: what a member presents to bind its identity to its
// signature key. Two types are understood: "basic" (an application-defined identity) and
// "x509" (a chain of DER certificates, end-entity first). This module only carries them: it
// neither parses certificates nor judges identities, which is the Authentication Service's
// business.
//
// Decoding is as strict as the codec; a credential of another type can't be decoded (its body
// has no length to skip) and is refused with DecodeError. Plain values and pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "mls/codec.h"

namespace mls {

// CredentialType values.
inline constexpr std::uint16_t credential_basic = 1;
inline constexpr std::uint16_t credential_x509 = 2;

struct Credential {
  std::uint16_t type = credential_basic;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509: cert_data of each Certificate

  static Credential basic(Bytes identity);
  static Credential x509(std::vector<Bytes> certificates);

  bool operator==(const Credential&) const = default;
};

void write_credential(Writer& w, const Credential& credential);
Credential read_credential(Reader& r);

}  // namespace mls
