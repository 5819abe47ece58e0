// Routes a request to its endpoint by method and path pattern.
//
// A pattern is a path below the client API base with "{}" standing for one non-empty
// segment ("chain/{}", "groups/{}/commits"); the matched segments reach the handler in
// `Request::params`. A path that matches no pattern is 404 `not-found`; one that matches only
// under another method is 405 `bad-method`.
//
// Each route also names the largest body it takes, so the server can refuse a longer one from
// its headers, before reading it.
//
// Routes are added at start-up and only read afterwards, on the server's main-loop thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/http.h"

namespace corvane::testserver {

// The body limit of a route that names none, and of every request no route takes: enough for
// any record or small request, far below what would strain the server.
inline constexpr std::size_t default_body_limit = 1u << 20;

class Router {
 public:
  using Handler = std::function<Response(Request&)>;

  void add(std::string_view method, std::string_view pattern, Handler handler,
           std::size_t body_limit = default_body_limit);

  // Fills `request.params` and runs the handler; throws `HttpError` as the handler does.
  Response dispatch(Request& request) const;

  // The body limit of the route that would take `method` on `segments`; `default_body_limit`
  // when none would (the request is then refused anyway).
  std::size_t body_limit(std::string_view method, const std::vector<std::string>& segments) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> pattern;
    Handler handler;
    std::size_t body_limit;
  };
  std::vector<Route> routes_;
};

}  // namespace corvane::testserver
