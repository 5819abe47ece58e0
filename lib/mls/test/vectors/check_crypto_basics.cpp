// crypto-basics.json: the labelled operations of RFC 9420 sections 5.1.2, 5.1.3, 5.2, 8 and 9.
#include <string>

#include "mls/suite.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

Bytes bytes(const Secret& secret) { return Bytes(secret.view().begin(), secret.view().end()); }

std::string text(const nlohmann::json& value) { return value.get<std::string>(); }

Outcome check(const CipherSuite& suite, const nlohmann::json& c) {
  const auto& r = c.at("ref_hash");
  MLS_EXPECT_EQ(suite.ref_hash(text(r.at("label")), hex(r.at("value"))), hex(r.at("out")),
                "ref_hash");

  const auto& e = c.at("expand_with_label");
  MLS_EXPECT_EQ(
      bytes(suite.expand_with_label(hex(e.at("secret")), text(e.at("label")), hex(e.at("context")),
                                    e.at("length").get<std::size_t>())),
      hex(e.at("out")), "expand_with_label");

  const auto& d = c.at("derive_secret");
  MLS_EXPECT_EQ(bytes(suite.derive_secret(hex(d.at("secret")), text(d.at("label")))),
                hex(d.at("out")), "derive_secret");

  const auto& t = c.at("derive_tree_secret");
  MLS_EXPECT_EQ(bytes(suite.derive_tree_secret(hex(t.at("secret")), text(t.at("label")),
                                               t.at("generation").get<std::uint32_t>(),
                                               t.at("length").get<std::size_t>())),
                hex(t.at("out")), "derive_tree_secret");

  const auto& s = c.at("sign_with_label");
  const Secret signing_key(hex(s.at("priv")));
  const Bytes verification_key = hex(s.at("pub"));
  const auto sign_label = text(s.at("label"));
  const Bytes content = hex(s.at("content"));
  MLS_EXPECT_EQ(suite.signature_public_key(signing_key), verification_key, "signature public key");
  if (!suite.verify_with_label(verification_key, sign_label, content, hex(s.at("signature"))))
    return fail("the given signature doesn't verify");
  if (!suite.verify_with_label(verification_key, sign_label, content,
                               suite.sign_with_label(signing_key, sign_label, content)))
    return fail("our own signature doesn't verify");

  const auto& x = c.at("encrypt_with_label");
  const Secret hpke_key(hex(x.at("priv")));
  const Bytes hpke_public = hex(x.at("pub"));
  const auto encrypt_label = text(x.at("label"));
  const Bytes context = hex(x.at("context"));
  const Bytes plaintext = hex(x.at("plaintext"));
  const HpkeCiphertext given{hex(x.at("kem_output")), hex(x.at("ciphertext"))};
  MLS_EXPECT_EQ(suite.decrypt_with_label(hpke_key, encrypt_label, context, given),
                std::optional<Bytes>(plaintext), "decryption of the given ciphertext");
  crypto::OsRandom random;
  const auto own = suite.encrypt_with_label(hpke_public, encrypt_label, context, plaintext, random);
  MLS_EXPECT_EQ(suite.decrypt_with_label(hpke_key, encrypt_label, context, own),
                std::optional<Bytes>(plaintext), "decryption of our own ciphertext");
  return pass();
}

const RegisterPerSuite reg("crypto-basics.json", check);

}  // namespace
