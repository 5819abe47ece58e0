#include "tests/support/test_chain.h"

#include "crypto/ed25519.h"

namespace corvane::test {

identity::DeviceKey pub(const crypto::Secret& key) { return crypto::ed25519::public_key(key); }

identity::Digest commitment(const crypto::Secret& recovery_key) {
  return identity::sha256(std::span<const std::uint8_t>(pub(recovery_key)));
}

TestChain::TestChain(std::string_view home, std::string_view handle, std::uint64_t ts)
    : dev1(crypto::ed25519::generate()),
      dev2(crypto::ed25519::generate()),
      stranger(crypto::ed25519::generate()),
      recovery1(crypto::ed25519::generate()),
      recovery2(crypto::ed25519::generate()),
      recovery3(crypto::ed25519::generate()) {
  chain.push_back(identity::genesis_entry(dev1, "laptop", home, handle, commitment(recovery1), ts));
}

identity::ChainState TestChain::state() const { return identity::validate_steps(chain); }

json::JsonValue TestChain::next_body(json::Array ops, std::uint64_t ts) const {
  const identity::ChainState s = state();
  identity::ChainEntry e;
  e.seq = s.seq + 1;
  e.ts = ts;
  e.ops = std::move(ops);
  e.id = s.id;
  e.prev = s.digest;
  return e.to_body();
}

TestChain& TestChain::append(const crypto::Secret& signer, json::Array ops, std::uint64_t ts,
                             const std::function<void(json::JsonValue&)>& edit) {
  json::JsonValue body = next_body(std::move(ops), ts);
  if (edit) edit(body);
  chain.push_back(signed_::sign("chain-entry", body, signer));
  return *this;
}

}  // namespace corvane::test
