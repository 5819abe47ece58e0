// passive-client-welcome.json, passive-client-handling-commit.json and
// passive-client-random.json: a member that only follows along. Its key package's private keys
// are checked against the package and kept in a fresh store; it joins from the Welcome (with
// the case's external PSKs and, when given, the ratchet tree from outside) and must reach the
// initial epoch authenticator; then, epoch by epoch, every standalone proposal is processed
// and cached and the commit (which may take them by reference) is staged and merged, and the
// epoch authenticator must match the case's.
#include <string>

#include "mls/group.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

Bytes bytes(const Secret& secret) { return Bytes(secret.view().begin(), secret.view().end()); }

MLSMessage message(const nlohmann::json& value) { return decode_mls_message(hex(value)); }

// An HPKE private key belongs to a public key when what is sealed to one opens with the other.
bool hpke_pair(const CipherSuite& suite, const Secret& private_key, const HpkePublicKey& public_key,
               RandomSource& random) {
  const Bytes probe{'p', 'r', 'o', 'b', 'e'};
  const auto ct = suite.hpke_seal(public_key.data, {}, {}, probe, random);
  const auto opened = suite.hpke_open(private_key, ct, {}, {});
  return opened && *opened == probe;
}

Outcome check(const CipherSuite& suite, const nlohmann::json& c) {
  crypto::ChaChaRng random = crypto::ChaChaRng::from_os();

  const MLSMessage kp_message = message(c.at("key_package"));
  if (kp_message.wire_format != WireFormat::key_package) return fail("key_package isn't one");
  KeyPackageBundle bundle{decode_key_package(kp_message.body), Secret(hex(c.at("init_priv"))),
                          Secret(hex(c.at("encryption_priv")))};
  const KeyPackage& kp = bundle.key_package;
  if (suite.signature_public_key(Secret(hex(c.at("signature_priv")))) !=
      kp.leaf_node.signature_key.data)
    return fail("signature_priv isn't the key package's signature key");
  if (!hpke_pair(suite, bundle.init_private_key, kp.init_key, random))
    return fail("init_priv isn't the key package's init key");
  if (!hpke_pair(suite, bundle.encryption_private_key, kp.leaf_node.encryption_key, random))
    return fail("encryption_priv isn't the key package's encryption key");

  MemoryStore store;
  keep_key_package(store, bundle);
  ExternalPsks psks;
  for (const auto& p : c.at("external_psks")) psks[hex(p.at("psk_id"))] = Secret(hex(p.at("psk")));

  JoinOptions join;
  join.psks = &psks;
  if (!c.at("ratchet_tree").is_null())
    join.ratchet_tree = decode_ratchet_tree(hex(c.at("ratchet_tree")));
  const MLSMessage welcome = message(c.at("welcome"));
  if (welcome.wire_format != WireFormat::welcome) return fail("welcome isn't one");
  Group group = Group::join(store, stage_welcome(store, decode_welcome(welcome.body), join));
  MLS_EXPECT_EQ(bytes(group.epoch_authenticator()), hex(c.at("initial_epoch_authenticator")),
                "initial_epoch_authenticator");

  ProcessOptions process;
  process.psks = &psks;
  std::size_t n = 0;
  for (const auto& epoch : c.at("epochs")) {
    const std::string at = "epoch " + std::to_string(n++) + ": ";
    for (const auto& p : epoch.at("proposals"))
      if (!std::holds_alternative<CachedProposal>(group.process(message(p), process)))
        return fail(at + "a proposal wasn't taken as one");
    auto received = group.process(message(epoch.at("commit")), process);
    auto* staged = std::get_if<StagedCommit>(&received);
    if (!staged) return fail(at + "the commit wasn't taken as one");
    group.merge(std::move(*staged));
    MLS_EXPECT_EQ(bytes(group.epoch_authenticator()), hex(epoch.at("epoch_authenticator")),
                  at + "epoch_authenticator");
  }
  return pass();
}

const RegisterPerSuite welcome("passive-client-welcome.json", check);
const RegisterPerSuite handling_commit("passive-client-handling-commit.json", check);
const RegisterPerSuite random_epochs("passive-client-random.json", check);

}  // namespace
