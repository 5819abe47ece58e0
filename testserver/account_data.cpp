// What an account keeps on its server for its own devices: wrapped copies of its account key
// (account/keys, one per `via`) and its encrypted account data (account/data), which a write
// replaces only when it names the version it read.

#include "testserver/body.h"
#include "testserver/endpoints.h"

namespace corvane::testserver {
namespace {

constexpr std::size_t max_wrapped = 4096;
constexpr std::size_t max_data = 1u << 20;
// 1 MiB of account data in base64url, and its version.
constexpr std::size_t max_data_body = 2u << 20;
// Nonce and tag around the plaintext: nothing shorter is encrypted data.
constexpr std::size_t min_sealed = 28;

// A wrapped account key: {via, ct, argon2?: {salt, m, t, p}, commit?}.
std::string read_wrapped(const json::JsonValue& value) {
  Fields fields(value, "set");
  const std::string via = fields.text("via", 1, 64);
  fields.bytes_between("ct", min_sealed, max_wrapped);
  if (const json::JsonValue* argon2 = fields.optional_object("argon2")) {
    Fields a(*argon2, "argon2");
    a.bytes("salt", 16);
    a.uint("m", 0xFFFFFFFF);
    a.uint("t", 0xFFFFFFFF);
    a.uint("p", 0xFFFFFFFF);
    a.done();
  }
  fields.optional_bytes("commit", 32);
  fields.done();
  return via;
}

Response get_keys(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  Statement s = ctx.db().prepare("SELECT item FROM account_keys WHERE account = ?1 ORDER BY via");
  s.bind(1, session.account);
  json::JsonValue items = json::JsonValue::array();
  while (s.step()) items.push(json::parse(s.text(0)));
  json::JsonValue answer = json::JsonValue::object();
  answer.set("items", std::move(items));
  return json_response(answer);
}

Response post_keys(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const json::JsonValue* set = fields.optional_object("set");
  const std::optional<std::string> remove = fields.optional_text("remove", 1, 64);
  fields.done();
  if ((set != nullptr) == remove.has_value()) bad_request("give exactly one of set and remove");
  if (set) {
    const std::string via = read_wrapped(*set);
    ctx.db()
        .prepare("INSERT OR REPLACE INTO account_keys (account, via, item) VALUES (?1, ?2, ?3)")
        .bind(1, session.account)
        .bind(2, via)
        .bind(3, json::to_text(*set))
        .run();
  } else {
    // Removing a `via` the account doesn't have is no error: the client clears "recovery-next"
    // whether or not there is one.
    ctx.db()
        .prepare("DELETE FROM account_keys WHERE account = ?1 AND via = ?2")
        .bind(1, session.account)
        .bind(2, *remove)
        .run();
  }
  return json_response(json::JsonValue::object());
}

std::pair<std::int64_t, Bytes> current_data(Db& db, std::string_view account) {
  Statement s = db.prepare("SELECT version, ct FROM account_data WHERE account = ?1");
  s.bind(1, account);
  if (!s.step()) return {0, {}};
  return {s.integer(0), s.blob(1)};
}

Response get_data(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  const auto [version, ct] = current_data(ctx.db(), session.account);
  json::JsonValue answer = json::JsonValue::object();
  answer.set("version", version);
  answer.set("ct", json::JsonValue::bytes(ct));
  return json_response(answer);
}

Response post_data(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const Bytes ct = fields.bytes_between("ct", min_sealed, max_data);
  const std::uint64_t replaces = fields.uint("replaces", json::max_int - 1);
  fields.done();
  const std::int64_t version = current_data(ctx.db(), session.account).first;
  if (static_cast<std::int64_t>(replaces) != version) {
    throw HttpError(409, "version-conflict",
                    "the account data is at version " + std::to_string(version) + ", not " +
                        std::to_string(replaces));
  }
  ctx.db()
      .prepare("INSERT OR REPLACE INTO account_data (account, version, ct) VALUES (?1, ?2, ?3)")
      .bind(1, session.account)
      .bind(2, version + 1)
      .bind(3, ct)
      .run();
  json::JsonValue answer = json::JsonValue::object();
  answer.set("version", version + 1);
  return json_response(answer);
}

}  // namespace

void add_account_data_routes(Router& router, Context& ctx) {
  router.add("GET", "account/keys", [&ctx](Request& r) { return get_keys(ctx, r); });
  router.add("POST", "account/keys", [&ctx](Request& r) { return post_keys(ctx, r); });
  router.add("GET", "account/data", [&ctx](Request& r) { return get_data(ctx, r); });
  router.add(
      "POST", "account/data", [&ctx](Request& r) { return post_data(ctx, r); }, max_data_body);
}

}  // namespace corvane::testserver
