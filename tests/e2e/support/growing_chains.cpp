/*
 * Makes device chains appear longer than the test server has them. append() signs a new entry on
 * top of the stored chain and keeps it in appended_; the proxy's hook then adds the kept entries
 * to successful chain answers. Both sides take mutex_, since requests may be served while a test
 * appends.
 */
#include "tests/e2e/support/growing_chains.h"

#include <algorithm>

#include "core/identity/identity.h"
#include "core/platform/clock.h"

namespace corvane::test {

GrowingChains::GrowingChains(const RunningServer& server) : ServerProxy(server) {
  set_after([this](const StubRequest& r, const StubResponse& answer) -> std::optional<StubResponse> {
    if (r.method != "GET" || r.target.find("/chain/") == std::string::npos || answer.status != 200)
      return std::nullopt;
    std::lock_guard lock(mutex_);
    for (const auto& [id, entries] : appended_) {
      // The ID is matched by the part after its colon, so "x:abc" is looked for as "abc".
      if (r.target.find(id.substr(id.find(':') + 1)) == std::string::npos) continue;
      json::JsonValue chain = json::parse(answer.body);
      json::Array all = json::get_array(chain, "entries");
      for (const auto& e : entries) all.push_back(signed_::to_value(e));
      chain.set("entries", all);
      StubResponse changed = answer;
      changed.body = json::to_text(chain);
      return changed;
    }
    return std::nullopt;
  });
}

void GrowingChains::append(client::Client& account, json::Array ops,
                           const crypto::Secret& signer) {
  std::lock_guard lock(mutex_);
  identity::Chain chain;
  // This must reach the server itself and not this proxy: the lock the hook needs is held, and the
  // kept entries are added below.
  const json::JsonValue stored = account.api.request("GET", "chain/" + account.id);
  for (const auto& e : json::get_array(stored, "entries")) chain.push_back(signed_::parse(e));
  auto& mine = appended_[account.id];
  chain.insert(chain.end(), mine.begin(), mine.end());
  const identity::ChainState state = identity::validate_steps(chain);
  identity::ChainEntry entry;
  entry.seq = state.seq + 1;
  // Time must not run backwards along the chain: a last entry at 100 and a clock at 90 give 100.
  entry.ts = std::max(state.ts, platform::now());
  entry.ops = std::move(ops);
  entry.id = account.id;
  entry.prev = state.digest;
  mine.push_back(identity::sign_entry(entry, signer));
}

}  // namespace corvane::test
