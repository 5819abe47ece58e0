// welcome.json: a new member's side of a Welcome. Its key package is valid (section 10.1), the
// group secrets meant for the key package (found by its KeyPackageRef) open with its init private
// key, the GroupInfo opens under the welcome key and nonce, its signature verifies under the
// signer's key, and the confirmation tag matches the one the joined epoch's confirmation_key gives
// (no pre-shared keys).
#include <algorithm>
#include <string>

#include "mls/framing.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

Bytes body_of(const nlohmann::json& value, WireFormat format) {
  MLSMessage m = decode_mls_message(hex(value));
  if (m.wire_format != format) throw DecodeError("mls message of another wire format");
  return std::move(m.body);
}

Outcome check(const CipherSuite& suite, const nlohmann::json& c) {
  const KeyPackage kp = decode_key_package(body_of(c.at("key_package"), WireFormat::key_package));
  const Welcome welcome = decode_welcome(body_of(c.at("welcome"), WireFormat::welcome));
  MLS_EXPECT_EQ(welcome.cipher_suite, suite.id(), "welcome cipher suite");
  validate_key_package(suite, kp, std::nullopt);

  const Bytes ref = kp.ref(suite);
  const auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                                  [&](const auto& s) { return s.new_member == ref; });
  if (entry == welcome.secrets.end()) return fail("no group secrets for the key package");

  const Bytes init_priv = hex(c.at("init_priv"));
  const auto plain = suite.decrypt_with_label(
      Secret(init_priv), "Welcome", welcome.encrypted_group_info, entry->encrypted_group_secrets);
  if (!plain) return fail("group secrets don't decrypt");
  const GroupSecrets secrets = decode_group_secrets(*plain);
  if (!secrets.psks.empty()) return fail("group secrets name pre-shared keys");

  const Secret psk = zero_secret(suite);
  const KeyAndNonce kn =
      welcome_key_nonce(suite, welcome_secret(suite, secrets.joiner_secret, psk));
  const auto group_info_bytes =
      suite.open(kn.key.view(), kn.nonce.view(), {}, welcome.encrypted_group_info);
  if (!group_info_bytes) return fail("group info doesn't decrypt");
  const GroupInfo group_info = decode_group_info(*group_info_bytes);
  MLS_EXPECT_EQ(encode_group_info(group_info), *group_info_bytes, "re-encoded group info");

  if (!group_info.verify(suite, hex(c.at("signer_pub"))))
    return fail("group info signature doesn't verify");
  const EpochSecrets epoch =
      join_epoch(suite, secrets.joiner_secret, psk, group_info.group_context);
  if (!verify_confirmation_tag(suite, epoch.confirmation_key,
                               group_info.group_context.confirmed_transcript_hash,
                               group_info.confirmation_tag))
    return fail("confirmation tag differs");
  return pass();
}

const RegisterPerSuite reg("welcome.json", check);

}  // namespace
