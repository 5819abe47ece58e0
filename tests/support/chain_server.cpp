/*
 * Answers HTTP requests for identity chains from two maps keyed by account ID. The test fills the
 * maps and the stub's handler reads them, with one mutex guarding both and the down flag. A change
 * shows from the next lookup on.
 */
#include "tests/support/chain_server.h"

namespace corvane::test {

ChainServer::ChainServer() {
  stub_.set_handler([this](const StubRequest& r) { return answer(r); });
}

void ChainServer::serve(const identity::Chain& chain) {
  serve_as(identity::validate_steps(chain).id, chain);
}

void ChainServer::serve_as(const std::string& id, const identity::Chain& chain) {
  std::lock_guard lock(mutex_);
  chains_[id] = chain;
}

void ChainServer::serve_cached(const identity::Chain& chain) {
  std::lock_guard lock(mutex_);
  cached_[identity::validate_steps(chain).id] = chain;
}

void ChainServer::set_down(bool down) {
  std::lock_guard lock(mutex_);
  down_ = down;
}

std::vector<std::string> ChainServer::targets() const {
  std::vector<std::string> out;
  for (const auto& r : stub_.requests()) out.push_back(r.target);
  return out;
}

StubResponse ChainServer::answer(const StubRequest& r) {
  {
    // Ends with its block: one thread can't lock a std::mutex twice, and the lookup below locks it
    // again.
    std::lock_guard lock(mutex_);
    if (down_) return {502, R"({"error":"unavailable"})", {}, std::nullopt};
  }
  const std::string prefix = "/client/v1/chain/";
  if (!r.target.starts_with(prefix)) return {404, R"({"error":"not-found"})", {}, std::nullopt};
  // For "/client/v1/chain/ab?x=1" the '?' is at 19, so 19 - 17 = 2 characters, "ab". Without a '?'
  // the count stays huge and substr stops at the end.
  std::string id = r.target.substr(prefix.size(), r.target.find('?') - prefix.size());
  if (id.starts_with("qd%3A")) id = "qd:" + id.substr(5);
  std::lock_guard lock(mutex_);
  const bool fresh = r.target.find("&fresh=1") != std::string::npos;
  const identity::Chain* chain = nullptr;
  if (const auto it = chains_.find(id); it != chains_.end()) chain = &it->second;
  // Comes second so that a cached copy replaces the current chain, unless the request is fresh.
  if (const auto it = cached_.find(id); !fresh && it != cached_.end()) chain = &it->second;
  if (chain == nullptr) return {404, R"({"error":"no-account"})", {}, std::nullopt};
  json::Array entries;
  for (const auto& record : *chain) entries.push_back(signed_::to_value(record));
  json::JsonValue body = json::JsonValue::object();
  body.set("entries", std::move(entries));
  return {200, json::to_text(body), {}, std::nullopt};
}

}  // namespace corvane::test
