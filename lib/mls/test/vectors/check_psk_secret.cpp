// psk_secret.json: the psk_secret of RFC 9420 section 8.4 for lists of external pre-shared keys
// (none to ten).
#include <string>
#include <vector>

#include "mls/key_schedule.h"
#include "vectors/runner.h"

namespace {

using namespace mls;
using namespace mls::vectors;

Outcome check(const CipherSuite& suite, const nlohmann::json& c) {
  std::vector<Psk> psks;
  for (const auto& p : c.at("psks"))
    psks.push_back({PreSharedKeyId{ExternalPsk{hex(p.at("psk_id"))}, hex(p.at("psk_nonce"))},
                    Secret(hex(p.at("psk")))});
  const Secret got = psk_secret(suite, psks);
  MLS_EXPECT_EQ(Bytes(got.view().begin(), got.view().end()), hex(c.at("psk_secret")),
                "psk_secret of " + std::to_string(psks.size()) + " keys");
  return pass();
}

const RegisterPerSuite reg("psk_secret.json", check);

}  // namespace
