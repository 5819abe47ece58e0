#include "testserver/invites.h"

#include "crypto/random.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"

namespace corvane::testserver {
namespace {

constexpr std::size_t code_length = 16;
constexpr std::uint64_t max_uses = 1'000'000;

// Letters and digits only: what Corvane reads after "::" in an invite text.
std::string new_code() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string code;
  while (code.size() < code_length) {
    for (std::uint8_t b : crypto::random_bytes(code_length)) {
      // 248 = 4 * 62: taking only bytes below it keeps every character equally likely.
      if (b < 248 && code.size() < code_length) code.push_back(alphabet[b % alphabet.size()]);
    }
  }
  return code;
}

Response post_create(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const bool is_public = fields.boolean("public");
  const std::optional<std::uint64_t> uses = fields.optional_uint("uses", max_uses);
  fields.done();
  if (uses && *uses == 0) bad_request("\"uses\" must be at least 1");

  Db& db = ctx.db();
  if (is_public) {
    db.prepare("DELETE FROM contact_invites WHERE account = ?1 AND public = 1")
        .bind(1, session.account)
        .run();
  }
  const std::string code = new_code();
  Statement insert = db.prepare(
      "INSERT INTO contact_invites (code, account, public, uses, created) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  insert.bind(1, code)
      .bind(2, session.account)
      .bind(3, std::int64_t{is_public})
      .bind(5, static_cast<std::int64_t>(ctx.clock().now()));
  if (uses) insert.bind(4, static_cast<std::int64_t>(*uses));  // unbound: NULL, no limit
  insert.run();
  json::JsonValue answer = json::JsonValue::object();
  answer.set("code", code);
  return json_response(answer);
}

}  // namespace

bool invite_is_live(Db& db, std::string_view account, std::string_view code) {
  Statement s = db.prepare(
      "SELECT 1 FROM contact_invites WHERE code = ?1 AND account = ?2 "
      "AND (uses IS NULL OR uses > 0)");
  s.bind(1, code).bind(2, account);
  return s.step();
}

void use_invite(Db& db, std::string_view code) {
  db.prepare("UPDATE contact_invites SET uses = uses - 1 WHERE code = ?1 AND uses > 0")
      .bind(1, code)
      .run();
}

std::optional<std::string> public_invite(Db& db, std::string_view account) {
  Statement s = db.prepare(
      "SELECT code FROM contact_invites WHERE account = ?1 AND public = 1 "
      "AND (uses IS NULL OR uses > 0)");
  s.bind(1, account);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void add_invite_routes(Router& router, Context& ctx) {
  router.add("POST", "invites/create", [&ctx](Request& r) { return post_create(ctx, r); });
}

}  // namespace corvane::testserver
