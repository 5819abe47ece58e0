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

StubResponse ChainServer::answer(const StubRequest& r) {
  const std::string prefix = "/client/v1/chain/";
  if (!r.target.starts_with(prefix)) return {404, R"({"error":"not-found"})", {}, std::nullopt};
  std::string id = r.target.substr(prefix.size(), r.target.find('?') - prefix.size());
  if (id.starts_with("qd%3A")) id = "qd:" + id.substr(5);
  std::lock_guard lock(mutex_);
  const auto it = chains_.find(id);
  if (it == chains_.end()) return {404, R"({"error":"no-account"})", {}, std::nullopt};
  json::Array entries;
  for (const auto& record : it->second) entries.push_back(signed_::to_value(record));
  json::JsonValue body = json::JsonValue::object();
  body.set("entries", std::move(entries));
  return {200, json::to_text(body), {}, std::nullopt};
}

}  // namespace corvane::test
