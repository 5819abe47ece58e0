/*
 * Carries HTTP exchanges to the configured peers and remembers the API base read from their server
 * documents. forward asks base for the URL prefix, base falls back to document when it holds none
 * yet, and both document and forward send through call. call hands the exchange to a worker thread
 * and iterates the caller's main context until the worker is done, while calling_ refuses a second
 * call. An exchange that fails with an Error comes out as 502 peer-unreachable.
 */
#include "testserver/peers.h"

#include <glib.h>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

namespace corvane::testserver {
namespace {

[[noreturn]] void unreachable(std::string_view name, const std::string& why) {
  throw HttpError(502, "peer-unreachable", "peer " + std::string(name) + ": " + why);
}

}  // namespace

Peers::Peers(std::string own_name, std::map<std::string, std::string> urls)
    : own_name_(std::move(own_name)), urls_(urls.begin(), urls.end()) {}

api::HttpResponse Peers::call(const std::function<api::HttpResponse()>& exchange) {
  if (calling_) throw NestedPeerCall();
  struct Calling {
    bool& flag;
    explicit Calling(bool& f) : flag(f) { flag = true; }
    ~Calling() { flag = false; }
  } calling(calling_);
  struct Outcome {
    std::optional<api::HttpResponse> answer;
    std::exception_ptr failure;
    std::atomic<bool> done{false};
  } outcome;
  // Taken on the calling thread, since the worker's own thread default may be another context. The
  // reference is dropped after the join, so the worker's wakeup still finds the context alive.
  const std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> context(
      g_main_context_ref_thread_default(), &g_main_context_unref);
  std::thread worker([&] {
    try {
      outcome.answer = exchange();
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    // Set before the wakeup: the other way round, the loop could wake, still read false and go
    // back to sleep.
    outcome.done.store(true, std::memory_order_release);
    // Ends the iteration below even when it is already asleep in its poll.
    g_main_context_wakeup(context.get());
  });
  while (!outcome.done.load(std::memory_order_acquire)) {
    g_main_context_iteration(context.get(), TRUE);
  }
  worker.join();
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return std::move(*outcome.answer);
}

json::JsonValue Peers::document(std::string_view name) {
  auto url = urls_.find(name);
  if (url == urls_.end()) throw HttpError(404, "unknown-server", "no server " + std::string(name));
  try {
    const std::string address = url->second + "/.well-known/quendary/server";
    const std::vector<api::Header> headers{{forwarded_header, own_name_}};
    api::HttpResponse answer = call([&] { return api::http_send("GET", address, headers); });
    json::JsonValue doc = api::read_response(answer);
    // Done on every successful fetch, so a changed base replaces the remembered one. A document
    // that doesn't parse leaves the map as it was.
    bases_.insert_or_assign(std::string(name), api::parse_server_document(doc));
    return doc;
  } catch (const Error& e) {
    unreachable(name, e.message());
  }
}

std::string Peers::base(std::string_view name) {
  auto known = bases_.find(name);
  if (known != bases_.end()) return known->second;
  document(name);
  // document has either stored an entry or thrown, so this lookup can't miss.
  return bases_.find(name)->second;
}

Response Peers::forward(std::string_view name, std::string_view method, std::string_view path,
                        const json::JsonValue* body) {
  const std::string url = base(name) + std::string(path);
  std::vector<api::Header> headers{{forwarded_header, own_name_}};
  Bytes bytes;
  if (body) {
    headers.emplace_back("Content-Type", std::string(json_type));
    json::write(*body, bytes);
  }
  try {
    api::HttpResponse answer = call([&] {
      return body ? api::http_send(method, url, headers, std::span<const std::uint8_t>(bytes))
                  : api::http_send(method, url, headers);
    });
    Response response;
    response.status = answer.status;
    response.body = std::move(answer.body);
    return response;
  } catch (const Error& e) {
    unreachable(name, e.message());
  }
}

}  // namespace corvane::testserver
