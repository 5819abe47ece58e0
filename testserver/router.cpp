/*
 * Keeps the routes in the order they were added and tries them one after another, so where two fit
 * the same method and path, the earlier wins. Patterns are split at their slashes once, when
 * added, then compared with the request's segments. Dispatch and the limit lookup must go on
 * choosing alike, or a body would be held to another route's limit.
 */
#include "testserver/router.h"

#include <utility>

namespace corvane::testserver {
namespace {

std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = pattern.find('/', start);
    // For the last part `slash` is npos, and `substr` cuts the oversized count to what is left.
    parts.emplace_back(pattern.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
             std::vector<std::string>* params) {
  if (pattern.size() != segments.size()) return false;
  std::vector<std::string> found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "{}") {
      // "chain/" splits into "chain" and an empty segment, so it doesn't match "chain/{}".
      if (segments[i].empty()) return false;
      found.push_back(segments[i]);
    } else if (pattern[i] != segments[i]) {
      return false;
    }
  }
  if (params) *params = std::move(found);
  return true;
}

}  // namespace

void Router::add(std::string_view method, std::string_view pattern, Handler handler,
                 std::size_t body_limit) {
  routes_.push_back({std::string(method), split_pattern(pattern), std::move(handler), body_limit});
}

Response Router::dispatch(Request& request) const {
  bool path_known = false;
  for (const Route& route : routes_) {
    if (!matches(route.pattern, request.segments, nullptr)) continue;
    path_known = true;
    // The search goes on, as a later route may take this path with the right method.
    if (route.method != request.method) continue;
    matches(route.pattern, request.segments, &request.params);
    return route.handler(request);
  }
  if (path_known) throw HttpError(405, "bad-method", request.method + " isn't allowed here");
  throw HttpError(404, "not-found", "no such endpoint");
}

std::size_t Router::body_limit(std::string_view method,
                               const std::vector<std::string>& segments) const {
  for (const Route& route : routes_) {
    if (route.method == method && matches(route.pattern, segments, nullptr)) {
      return route.body_limit;
    }
  }
  return default_body_limit;
}

}  // namespace corvane::testserver
