// An account's identity chain grown one entry at a time, with every key it may be signed by,
// for tests that need chains with chosen times, devices and recoveries.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/identity/identity.h"
#include "crypto/secret.h"

namespace corvane::test {

identity::DeviceKey pub(const crypto::Secret& key);
// The commitment to a recovery key, as set-recovery carries it.
identity::Digest commitment(const crypto::Secret& recovery_key);

struct TestChain {
  crypto::Secret dev1, dev2, stranger, recovery1, recovery2, recovery3;
  identity::Chain chain;

  // A genesis adding dev1 ("laptop"), with the home, the handle and recovery1's commitment.
  TestChain(std::string_view home, std::string_view handle, std::uint64_t ts);

  identity::ChainState state() const;
  // The body of the next entry.
  json::JsonValue next_body(json::Array ops, std::uint64_t ts) const;
  // Signs and appends the next entry; `edit` may change its body before it is signed.
  TestChain& append(const crypto::Secret& signer, json::Array ops, std::uint64_t ts,
                    const std::function<void(json::JsonValue&)>& edit = {});
};

}  // namespace corvane::test
