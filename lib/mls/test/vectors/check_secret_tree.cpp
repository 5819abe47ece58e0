// secret-tree.json: the sender data key and nonce, and the handshake and application keys and
// nonces of chosen generations of every leaf (RFC 9420 sections 6.3.2 and 9). The tree is
// stored and restored between leaves, so its state format is checked on the way.
#include <string>

#include "mls/framing.h"
#include "mls/secret_tree.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

Bytes bytes(const Secret& secret) { return Bytes(secret.view().begin(), secret.view().end()); }

Outcome check(const CipherSuite& suite, const nlohmann::json& c) {
  const auto& sd = c.at("sender_data");
  const auto sender_keys =
      sender_data_keys(suite, Secret(hex(sd.at("sender_data_secret"))), hex(sd.at("ciphertext")));
  MLS_EXPECT_EQ(bytes(sender_keys.key), hex(sd.at("key")), "sender data key");
  MLS_EXPECT_EQ(bytes(sender_keys.nonce), hex(sd.at("nonce")), "sender data nonce");

  const auto& leaves = c.at("leaves");
  SecretTree tree(suite, Secret(hex(c.at("encryption_secret"))),
                  static_cast<std::uint32_t>(leaves.size()));
  for (std::uint32_t i = 0; i < leaves.size(); ++i) {
    for (const auto& g : leaves[i]) {
      const auto generation = g.at("generation").get<std::uint32_t>();
      const std::string at =
          "leaf " + std::to_string(i) + " generation " + std::to_string(generation) + " ";
      const std::pair<RatchetType, const char*> ratchets[] = {
          {RatchetType::handshake, "handshake"}, {RatchetType::application, "application"}};
      for (const auto& [type, name] : ratchets) {
        const auto keys = tree.get(LeafIndex{i}, type, generation);
        MLS_EXPECT_EQ(bytes(keys.key), hex(g.at(std::string(name) + "_key")), at + name + " key");
        MLS_EXPECT_EQ(bytes(keys.nonce), hex(g.at(std::string(name) + "_nonce")),
                      at + name + " nonce");
        tree.erase(LeafIndex{i}, type, generation);
      }
    }
    tree = SecretTree::decode(suite, tree.encode().view());
  }
  return pass();
}

const RegisterPerSuite reg("secret-tree.json", check);

}  // namespace
