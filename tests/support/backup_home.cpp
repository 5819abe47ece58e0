/*
 * Answers a client's account and backup requests from state held in memory. The stub's handler
 * turns each request into a Call, records it, offers it to the test's interceptor and otherwise
 * passes it to `answer`, which reads or changes the state. One mutex covers all of this, so a test
 * that holds it sees no request half done.
 */
#include "tests/support/backup_home.h"

namespace corvane::test {

namespace {

constexpr std::string_view base = "/client/v1/";

StubResponse ok(const json::JsonValue& body) { return {200, json::to_text(body), {}, {}}; }

}  // namespace

BackupHome::BackupHome() {
  http_.set_handler([this](const StubRequest& request) {
    Call call{request.method, request.target, json::JsonValue()};
    // "/client/v1/backup/list" becomes "backup/list"; a target outside the base stays whole and
    // matches no route in `answer`.
    if (call.path.starts_with(base)) call.path.erase(0, base.size());
    if (!request.body.empty()) call.body = json::parse(request.body);
    // Held while the interceptor runs, so that may change the state directly but must not call
    // `lock()` or `calls_so_far()`, which would wait for this same mutex.
    std::lock_guard guard(mutex_);
    // Recorded before the interceptor, so refused requests are listed too.
    calls.push_back(call);
    if (intercept) {
      if (auto response = intercept(call)) return *response;
    }
    return answer(call);
  });
}

std::vector<BackupHome::Call> BackupHome::calls_so_far() {
  std::lock_guard guard(mutex_);
  return calls;
}

StubResponse BackupHome::refusal(int status, std::string code) {
  json::JsonValue body = json::JsonValue::object();
  body.set("error", std::move(code));
  return {status, json::to_text(body), {}, {}};
}

StubResponse BackupHome::answer(const Call& call) {
  json::JsonValue body = json::JsonValue::object();
  if (call.method == "GET" && call.path == "account/data") {
    body.set("version", version);
    if (version > 0) body.set("ct", json::JsonValue::bytes(data_ct));
    return ok(body);
  }
  if (call.method == "POST" && call.path == "account/data") {
    // A write must name the version it replaces. The first sends 0 and makes version 1; a second
    // one still sending 0 gets 409 and changes nothing.
    if (json::get_uint(call.body, "replaces") != version) return refusal(409, "version-conflict");
    data_ct = json::get_bytes(call.body, "ct");
    ++version;
    return ok(body);
  }
  if (call.method == "POST" && call.path == "backup/put") {
    const json::JsonValue* mark = json::get(call.body, "snapshot");
    // Uploading a `seq` again replaces the segment stored under it.
    segments[json::get_uint(call.body, "seq")] =
        Segment{json::get_bytes(call.body, "ct"), mark != nullptr && mark->as_bool()};
    return ok(body);
  }
  if (call.method == "GET" && call.path == "backup/list") {
    json::Array list;
    // The map yields segments by rising `seq`, whatever order they were uploaded in.
    for (const auto& [seq, segment] : segments) {
      json::JsonValue item = json::JsonValue::object();
      item.set("seq", seq);
      if (segment.snapshot) item.set("snapshot", true);
      list.push_back(std::move(item));
    }
    body.set("segments", std::move(list));
    return ok(body);
  }
  if (call.method == "GET" && call.path == "account/keys") {
    body.set("items", json::Array(keys.begin(), keys.end()));
    return ok(body);
  }
  if (call.method == "POST" && call.path == "account/keys") {
    if (const json::JsonValue* item = json::get(call.body, "set")) {
      // Dropping the items with the same `via` first keeps one per `via`, with the new one last.
      const std::string via = json::get_text(*item, "via");
      std::erase_if(keys,
                    [&](const json::JsonValue& k) { return json::get_text(k, "via") == via; });
      keys.push_back(*item);
    } else {
      const std::string via = json::get_text(call.body, "remove");
      std::erase_if(keys,
                    [&](const json::JsonValue& k) { return json::get_text(k, "via") == via; });
    }
    return ok(body);
  }
  return refusal(404, "not-found");
}

}  // namespace corvane::test
