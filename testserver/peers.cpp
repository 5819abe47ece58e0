#include "testserver/peers.h"

#include "core/api/api.h"

namespace corvane::testserver {
namespace {

[[noreturn]] void unreachable(std::string_view name, const std::string& why) {
  throw HttpError(502, "peer-unreachable", "peer " + std::string(name) + ": " + why);
}

}  // namespace

Peers::Peers(std::string own_name, std::map<std::string, std::string> urls)
    : own_name_(std::move(own_name)), urls_(urls.begin(), urls.end()) {}

json::JsonValue Peers::document(std::string_view name) {
  auto url = urls_.find(name);
  if (url == urls_.end()) throw HttpError(404, "unknown-server", "no server " + std::string(name));
  try {
    api::HttpResponse answer = api::http_send("GET", url->second + "/.well-known/quendary/server",
                                              {{forwarded_header, own_name_}});
    json::JsonValue doc = api::read_response(answer);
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
    api::HttpResponse answer =
        body ? api::http_send(method, url, headers, std::span<const std::uint8_t>(bytes))
             : api::http_send(method, url, headers);
    Response response;
    response.status = answer.status;
    response.body = std::move(answer.body);
    return response;
  } catch (const Error& e) {
    unreachable(name, e.message());
  }
}

}  // namespace corvane::testserver
