/*
 * Relays what the stub receives to the target server through forward, which lets the before hook
 * answer first, then sends the request, rewrites the answer and offers it to the after hook. The
 * mutex guards the two hooks.
 */
#include "tests/e2e/support/server_proxy.h"

#include "core/api/api.h"

namespace corvane::test {

ServerProxy::ServerProxy(const RunningServer& server) : target_(server.url()) {
  stub_.set_handler([this](const StubRequest& r) { return forward(r); });
}

void ServerProxy::set_before(Before hook) {
  std::lock_guard lock(mutex_);
  before_ = std::move(hook);
}

void ServerProxy::set_after(After hook) {
  std::lock_guard lock(mutex_);
  after_ = std::move(hook);
}

StubResponse ServerProxy::forward(const StubRequest& r) {
  Before before;
  After after;
  {
    // Copying the hooks lets them run without the lock, so a hook may itself call set_before or
    // set_after without deadlocking.
    std::lock_guard lock(mutex_);
    before = before_;
    after = after_;
  }
  if (before)
    if (auto answer = before(r)) return *answer;
  std::vector<api::Header> headers;
  for (const auto& [name, value] : r.headers)
    if (name == "Authorization" || name == "Content-Type") headers.emplace_back(name, value);
  const Bytes body(r.body.begin(), r.body.end());
  auto answer = api::http_send(
      r.method, target_ + r.target, headers,
      r.body.empty() ? std::nullopt : std::optional<std::span<const std::uint8_t>>(body));
  std::string text(answer.body.begin(), answer.body.end());
  for (std::size_t at; (at = text.find(target_)) != std::string::npos;)
    text.replace(at, target_.size(), stub_.url());
  // Only the status and body come from the server; its headers are dropped.
  StubResponse response{
      answer.status, text, {{"Content-Type", "application/quendary+json"}}, std::nullopt};
  if (after)
    if (auto replaced = after(r, response)) return *replaced;
  return response;
}

StubResponse no_answer() { return {200, "", {}, std::string()}; }

}  // namespace corvane::test
