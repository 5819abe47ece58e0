// Forwarding to the other instances named with `--peer NAME=URL`, which play foreign
// homeservers.
//
// A forwarded request carries the header "Quendary-Forwarded" with this server's name; the
// receiving instance answers it from its own data only and never forwards it again, so two
// instances can't bounce a request between them. (The one exception is an item or change for
// an account that moved away from the receiver, which it hands on to the new home.) Instances
// trust each other's forwarded requests: this is a test server.
//
// A call is made from the server's main-loop thread, and returns there with the peer's answer;
// the exchange itself (curl through the core's `api::http_send`) runs on a thread of its own
// meanwhile, while the calling thread goes on iterating its main context. So a server that
// waits for a peer still answers the requests peers send it, and two instances that call each
// other at the same moment never wait for each other. What may run during that wait is the
// server's business (server.cpp, turns.h); whatever runs then must not call a peer itself, so
// calls never nest: such a call throws `NestedPeerCall`. No store statement may be stepping
// through its rows across a call, since work done during it may use the same statement.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/api.h"
#include "core/json/json.h"
#include "testserver/http.h"

namespace corvane::testserver {

inline constexpr const char* forwarded_header = "Quendary-Forwarded";

// A peer call made while another is under way. It is neither an `HttpError` nor an `Error`, so
// no endpoint takes it for an unreachable peer: the server undoes the request that made it and
// answers that request once the call under way is done.
class NestedPeerCall : public Defect {
 public:
  NestedPeerCall() : Defect("a peer call inside another") {}
};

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
  // Runs `exchange` on a thread of its own and iterates this thread's main context until it is
  // done; answers (or throws) what it did.
  api::HttpResponse call(const std::function<api::HttpResponse()>& exchange);

  bool calling_ = false;
  std::string own_name_;
  std::map<std::string, std::string, std::less<>> urls_;
  std::map<std::string, std::string, std::less<>> bases_;
};

}  // namespace corvane::testserver
