// Routes a request to its endpoint by method and path pattern.
//
// A pattern is a path below the client API base with "{}" standing for one non-empty
// segment ("chain/{}", "groups/{}/commits"); the matched segments reach the handler in
// `Request::params`. A path that matches no pattern is 404 `not-found`; one that matches only
// under another method is 405 `bad-method`.
//
// Routes are added at start-up and only read afterwards, on the server's main-loop thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/http.h"

namespace corvane::testserver {

class Router {
 public:
  using Handler = std::function<Response(Request&)>;

  void add(std::string_view method, std::string_view pattern, Handler handler);

  // Fills `request.params` and runs the handler; throws `HttpError` as the handler does.
  Response dispatch(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace corvane::testserver
