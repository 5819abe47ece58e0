// A homeserver whose accounts change their devices, for the client end-to-end tests: the test
// server keeps every chain as it was registered, so the entries an account would have
// appended since are added here to the server's answers for its chain.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/client/mod.h"
#include "tests/e2e/support/server_proxy.h"

namespace corvane::test {

class GrowingChains : public ServerProxy {
 public:
  explicit GrowingChains(const RunningServer& server);

  // Appends an entry with `ops` to the account's chain, signed by `signer` (one of its
  // devices), after the entries appended before.
  void append(client::Client& account, json::Array ops, const crypto::Secret& signer);
  void append(client::Client& account, json::Array ops) {
    append(account, std::move(ops), account.device);
  }

 protected:
  std::mutex mutex_;

 private:
  std::map<std::string, std::vector<signed_::SignedRecord>> appended_;
};

}  // namespace corvane::test
