// The test switches. Each one is off until a test sets it, and lives in memory only.

#include "crypto/random.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/stream.h"

namespace corvane::testserver {
namespace {

constexpr std::int64_t max_skew = 10LL * 365 * 86400;
// An injected delivery may carry as much as a sent one: 4 MiB in base64url.
constexpr std::size_t max_inject_body = 8u << 20;

json::JsonValue empty() { return json::JsonValue::object(); }

std::string local_account(Context& ctx, Fields& fields) {
  std::string account = fields.text("account", 1, 64);
  if (!ctx.store().account_exists(account)) not_found("no-account", "no account " + account);
  return account;
}

Response post_clock(Context& ctx, Request& request) {
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::int64_t skew = fields.integer("skew", -max_skew, max_skew);
  fields.done();
  ctx.clock().set_skew(skew);
  return json_response(empty());
}

Response post_gap(Context& ctx, Request& request) {
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::string account = local_account(ctx, fields);
  fields.done();
  for (const DeviceKey& device : ctx.store().devices(account)) {
    ctx.switches().gap.emplace(account, device);
  }
  return json_response(empty());
}

Response post_trim(Context& ctx, Request& request) {
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const Bytes group = fields.bytes("group", 32);
  const std::uint64_t below = fields.uint("below");
  fields.done();
  if (!ctx.store().trim_commits(group, below))
    not_found("no-group", "this server hubs no such group");
  return json_response(empty());
}

Response post_close_streams(Context& ctx, Request& request) {
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::int64_t code = fields.integer("code", 1000, 4999);
  if (code != 1000 && code < 3000) bad_request("code must be 1000 or from 3000 to 4999");
  std::optional<std::string> account;
  if (fields.has("account")) account = local_account(ctx, fields);
  fields.done();
  json::JsonValue answer = json::JsonValue::object();
  answer.set("closed", static_cast<std::int64_t>(
                           ctx.streams().close(static_cast<std::uint16_t>(code), account)));
  return json_response(answer);
}

Response post_stale_epoch(Context& ctx, Request& request) {
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::uint64_t count = fields.uint("count", 1'000'000);
  fields.done();
  ctx.switches().stale_epoch = count;
  return json_response(empty());
}

// The item goes in as given: tests use this to hand clients items they must cope with.
Response post_inject(Context& ctx, Request& request) {
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::string account = local_account(ctx, fields);
  const json::JsonValue* notice = fields.optional_object("notice");
  const json::JsonValue* delivery = fields.optional_object("delivery");
  fields.done();
  if ((notice != nullptr) == (delivery != nullptr)) {
    bad_request("give exactly one of notice and delivery");
  }
  json::JsonValue item = json::JsonValue::object();
  item.set(notice ? "notice" : "delivery", notice ? *notice : *delivery);
  json::JsonValue answer = json::JsonValue::object();
  answer.set("devices", static_cast<std::int64_t>(deliver_item(ctx, account, item)));
  return json_response(answer);
}

Response post_invite(Context& ctx, Request& request) {
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::uint64_t uses = fields.optional_uint("uses", 1000).value_or(1);
  fields.done();
  if (uses == 0) bad_request("uses must be at least 1");
  const std::string code = json::base64url(crypto::random_bytes(9));
  ctx.store().add_invite(code, uses);
  json::JsonValue answer = json::JsonValue::object();
  answer.set("code", code);
  return json_response(answer);
}

}  // namespace

void add_admin_routes(Router& router, Context& ctx) {
  router.add("POST", "clock", [&ctx](Request& r) { return post_clock(ctx, r); });
  router.add("POST", "gap", [&ctx](Request& r) { return post_gap(ctx, r); });
  router.add("POST", "trim", [&ctx](Request& r) { return post_trim(ctx, r); });
  router.add("POST", "close-streams", [&ctx](Request& r) { return post_close_streams(ctx, r); });
  router.add("POST", "stale-epoch", [&ctx](Request& r) { return post_stale_epoch(ctx, r); });
  router.add(
      "POST", "inject", [&ctx](Request& r) { return post_inject(ctx, r); }, max_inject_body);
  router.add("POST", "invites", [&ctx](Request& r) { return post_invite(ctx, r); });
}

}  // namespace corvane::testserver
