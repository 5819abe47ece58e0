// Reports for the admins of this server. A report the user asked to forward also goes to the
// server of the reported account when that is a peer; that peer keeps it beside its own.

#include "core/identity/identity.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/peers.h"
#include "testserver/relay.h"

namespace corvane::testserver {
namespace {

constexpr std::size_t max_reason = 10000;
constexpr std::size_t max_evidence = 256;
// Up to 256 signed messages as evidence.
constexpr std::size_t max_report_body = 16u << 20;

// The report object; answers the reporter and the reported account.
std::pair<std::string, std::string> read_report(const json::JsonValue& value) {
  Fields fields(value, "report");
  const std::string reporter = fields.text("reporter", 1, 64);
  const std::string reported = fields.text("reported", 1, 64);
  fields.text("reason", 1, max_reason);
  if (const json::Array* evidence = fields.optional_array("evidence", 1, max_evidence)) {
    for (std::size_t i = 0; i < evidence->size(); ++i) {
      Fields item((*evidence)[i], "evidence " + std::to_string(i + 1));
      item.record("msg");
      item.optional_bytes("delivery", 16);
      const Bytes blob = item.bytes_between("blob", 0, 32);
      if (!blob.empty() && blob.size() != 32)
        bad_request(item.name("blob") + " must be 0 or 32 bytes");
      item.done();
    }
  }
  fields.done();
  if (!identity::is_identity_id(reporter) || !identity::is_identity_id(reported)) {
    bad_request("reporter and reported must be identity IDs");
  }
  if (reporter == reported) bad_request("an account can't report itself");
  return {reporter, reported};
}

void store_report(Context& ctx, const std::string& reporter, const std::string& reported,
                  const json::JsonValue& report, bool forward, const std::string& via) {
  ctx.db()
      .prepare(
          "INSERT INTO reports (reporter, reported, report, forward, via, created) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, reporter)
      .bind(2, reported)
      .bind(3, json::to_text(report))
      .bind(4, std::int64_t{forward})
      .bind(5, via)
      .bind(6, static_cast<std::int64_t>(ctx.clock().now()))
      .run();
}

Response post_report(Context& ctx, Request& request) {
  std::string account;
  if (!request.forwarded) account = ctx.session(request).account;
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const json::JsonValue& report = fields.object("report");
  std::string via;
  bool forward = false;
  if (request.forwarded) {
    via = fields.text("via", 1, 253);
    if (!ctx.config().peers.contains(via)) bad_request(quoted(via) + " isn't a peer");
  } else if (std::optional<bool> f = fields.optional_boolean("forward")) {
    if (!*f) bad_request("\"forward\" is only ever true");
    forward = true;
  }
  fields.done();
  const auto [reporter, reported] = read_report(report);

  if (request.forwarded) {
    // The peer asks each server in turn; only the reported account's own keeps it.
    if (!ctx.store().account_exists(reported)) not_found("no-account", "no account " + reported);
  } else {
    if (reporter != account) {
      throw HttpError(403, "wrong-account", "a report's reporter must be your own account");
    }
    if (forward && !ctx.store().account_exists(reported)) {
      json::JsonValue onward = json::JsonValue::object();
      onward.set("report", report);
      onward.set("via", ctx.config().name);
      // The report stays here whether or not a peer takes it.
      ask_peers(ctx, "POST", "report", &onward);
    }
  }
  store_report(ctx, reporter, reported, report, forward, via);
  return json_response(json::JsonValue::object());
}

}  // namespace

void add_report_routes(Router& router, Context& ctx) {
  router.add(
      "POST", "report", [&ctx](Request& r) { return post_report(ctx, r); }, max_report_body);
}

}  // namespace corvane::testserver
