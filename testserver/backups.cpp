// Each account's history backup: numbered segments of ciphertext the server can't read, one
// per `seq`, some marked as the start of a snapshot. A put for a seq the account has already
// replaces it, so a client whose answer was lost can simply upload the segment again.

#include "testserver/body.h"
#include "testserver/endpoints.h"

namespace corvane::testserver {
namespace {

constexpr std::size_t max_segment = 16u << 20;
// 16 MiB of ciphertext in base64url, with room for the other members.
constexpr std::size_t max_put_body = 24u << 20;

Response put_segment(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::uint64_t seq = fields.uint("seq");
  const Bytes ct = fields.bytes_between("ct", 1, max_segment);
  const std::optional<bool> snapshot = fields.optional_boolean("snapshot");
  fields.done();
  // Only the mark is sent; "snapshot": false would be a second way of saying nothing.
  if (snapshot == false) bad_request("snapshot is true when given");
  ctx.db()
      .prepare(
          "INSERT OR REPLACE INTO backup_segments (account, seq, snapshot, ct) "
          "VALUES (?1, ?2, ?3, ?4)")
      .bind(1, session.account)
      .bind(2, static_cast<std::int64_t>(seq))
      .bind(3, std::int64_t{snapshot ? 1 : 0})
      .bind(4, ct)
      .run();
  return json_response(json::JsonValue::object());
}

Response list_segments(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  Statement s =
      ctx.switches().backup_descending.contains(session.account)
          ? ctx.db().prepare(
                "SELECT seq, snapshot FROM backup_segments WHERE account = ?1 ORDER BY seq DESC")
          : ctx.db().prepare(
                "SELECT seq, snapshot FROM backup_segments WHERE account = ?1 ORDER BY seq");
  s.bind(1, session.account);
  json::JsonValue segments = json::JsonValue::array();
  while (s.step()) {
    json::JsonValue segment = json::JsonValue::object();
    segment.set("seq", s.integer(0));
    if (s.integer(1) != 0) segment.set("snapshot", true);
    segments.push(std::move(segment));
  }
  json::JsonValue answer = json::JsonValue::object();
  answer.set("segments", std::move(segments));
  return json_response(answer);
}

Response get_segment(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {"seq"});
  auto found = request.query.find("seq");
  if (found == request.query.end()) bad_request("missing parameter \"seq\"");
  const std::optional<std::int64_t> seq = parse_cursor(found->second);
  if (!seq) bad_request("\"seq\" must be a segment number in decimal");
  Statement s = ctx.db().prepare("SELECT ct FROM backup_segments WHERE account = ?1 AND seq = ?2");
  s.bind(1, session.account).bind(2, *seq);
  if (!s.step()) not_found("no-segment", "no backup segment " + std::to_string(*seq));
  json::JsonValue answer = json::JsonValue::object();
  answer.set("seq", *seq);
  answer.set("ct", json::JsonValue::bytes(s.blob(0)));
  return json_response(answer);
}

// Test switch: loses a segment, or spoils one byte of it so it no longer decrypts.
Response admin_segment(Context& ctx, Request& request) {
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::string account = fields.text("account", 1, 64);
  const std::int64_t seq = static_cast<std::int64_t>(fields.uint("seq"));
  const std::string action = fields.text("action", 1, 16);
  fields.done();
  if (action != "drop" && action != "flip") bad_request("action must be \"drop\" or \"flip\"");
  Bytes ct;
  {
    Statement s =
        ctx.db().prepare("SELECT ct FROM backup_segments WHERE account = ?1 AND seq = ?2");
    s.bind(1, account).bind(2, seq);
    if (!s.step()) not_found("no-segment", "no backup segment " + std::to_string(seq));
    ct = s.blob(0);
  }
  if (action == "drop") {
    ctx.db()
        .prepare("DELETE FROM backup_segments WHERE account = ?1 AND seq = ?2")
        .bind(1, account)
        .bind(2, seq)
        .run();
  } else {
    // The middle byte: inside the sealed text whatever its framing.
    ct[ct.size() / 2] ^= 0x01;
    ctx.db()
        .prepare("UPDATE backup_segments SET ct = ?3 WHERE account = ?1 AND seq = ?2")
        .bind(1, account)
        .bind(2, seq)
        .bind(3, ct)
        .run();
  }
  return json_response(json::JsonValue::object());
}

// Test switch: the account's segment list comes newest first, for clients that must not
// rely on the order.
Response admin_order(Context& ctx, Request& request) {
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::string account = fields.text("account", 1, 64);
  const bool descending = fields.boolean("descending");
  fields.done();
  if (descending) {
    ctx.switches().backup_descending.insert(account);
  } else {
    ctx.switches().backup_descending.erase(account);
  }
  return json_response(json::JsonValue::object());
}

}  // namespace

void add_backup_routes(Router& router, Context& ctx) {
  router.add(
      "POST", "backup/put", [&ctx](Request& r) { return put_segment(ctx, r); }, max_put_body);
  router.add("GET", "backup/list", [&ctx](Request& r) { return list_segments(ctx, r); });
  router.add("GET", "backup/get", [&ctx](Request& r) { return get_segment(ctx, r); });
}

void add_backup_admin_routes(Router& router, Context& ctx) {
  router.add("POST", "backup", [&ctx](Request& r) { return admin_segment(ctx, r); });
  router.add("POST", "backup-order", [&ctx](Request& r) { return admin_order(ctx, r); });
}

}  // namespace corvane::testserver
