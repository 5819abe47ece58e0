// Forwarding to the other instances named with `--peer NAME=URL`, which play foreign
// homeservers.
//
// A forwarded request carries the header "Quendary-Forwarded" with this server's name; the
// receiving instance answers it from its own data only and never forwards it again, so two
// instances can't bounce a request between them. Instances trust each other's forwarded
// requests: this is a test server.
//
// Calls block the server's main-loop thread for the length of the peer's answer (curl through
// the core's `api::http_send`); they are made from that thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "testserver/http.h"

namespace corvane::testserver {

inline constexpr const char* forwarded_header = "Quendary-Forwarded";

class Peers {
 public:
  Peers(std::string own_name, std::map<std::string, std::string> urls);

  bool knows(std::string_view name) const { return urls_.contains(name); }

  // Sends `method` `path` (below the peer's client API base, query included) with an optional
  // JSON body to the peer and answers the peer's response unchanged. 502 `peer-unreachable`
  // when no answer comes.
  Response forward(std::string_view name, std::string_view method, std::string_view path,
                   const json::JsonValue* body = nullptr);

  // The peer's server document.
  json::JsonValue document(std::string_view name);

 private:
  std::string base(std::string_view name);

  std::string own_name_;
  std::map<std::string, std::string, std::less<>> urls_;
  std::map<std::string, std::string, std::less<>> bases_;
};

}  // namespace corvane::testserver
