// Profile cards: each account's newest signed card, published with a version that must go
// up, and served to anyone (a card for an account of a peer comes from that peer).

#include "core/api/api.h"
#include "core/identity/identity.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/invites.h"
#include "testserver/peers.h"
#include "testserver/text.h"

namespace corvane::testserver {
namespace {

// Name and bio are limited in characters, a link in bytes.
constexpr std::size_t max_name = 64;
constexpr std::size_t max_bio = 500;
constexpr std::size_t max_links = 5;
constexpr std::size_t max_link = 2048;

// The picture reference as media/upload-public answers it.
void read_avatar(const json::JsonValue& value) {
  // Checks the shape of the reference only; the values are read and dropped, and whether such a
  // picture exists isn't asked.
  Fields fields(value, "avatar");
  const std::string server = fields.text("server", 1, 253);
  // 253 is the longest a DNS name can be, and refusing a slash keeps a path from being passed off
  // as part of the name.
  if (server.find('/') != std::string::npos) bad_request("avatar server must be a server name");
  fields.bytes("id", 16);
  fields.bytes("sha256", 32);
  const std::string mime = fields.text("mime", 1, 32);
  if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp" && mime != "image/gif") {
    bad_request("avatar mime must be image/png, image/jpeg, image/webp or image/gif");
  }
  fields.done();
}

// Two bounds work together, as for a presence status. With max 64, a name of 64 four-byte
// characters is 256 bytes and passes both, while 65 ASCII letters pass the first and fail the
// count. An absent field gives nullopt.
std::optional<std::string> read_limited(Fields& fields, std::string_view key, std::size_t max) {
  std::optional<std::string> text = fields.optional_text(key, 1, 4 * max);
  if (text && characters(*text) > max) {
    bad_request(fields.name(key) + " is over " + std::to_string(max) + " characters");
  }
  return text;
}

Response post_profile(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const signed_::SignedRecord record = fields.record("profile");
  fields.done();
  if (record.t != "profile")
    throw HttpError(400, "bad-record", "the card must be a profile record");
  // The signature and device checks below dereference k, so it must be there before them.
  if (!record.k) throw HttpError(400, "bad-record", "the card must name its signer by k");

  json::JsonValue card = record_body(record, "profile");
  Fields f(card, "profile body");
  const std::string id = f.text("id", 1, 64);
  const std::uint64_t v = f.uint("v");
  const std::uint64_t ts = f.uint("ts");
  // The results are dropped on purpose: the signed record is stored whole, so these reads serve to
  // refuse a bad card.
  read_limited(f, "name", max_name);
  read_limited(f, "bio", max_bio);
  if (const json::Array* links = f.optional_array("links", 1, max_links)) {
    for (const json::JsonValue& link : *links) {
      const std::string* text = link.as_text();
      if (!text || !text->starts_with("https://") || text->size() > max_link) {
        bad_request("profile body links must be https links");
      }
    }
  }
  if (const json::JsonValue* avatar = f.optional_object("avatar")) read_avatar(*avatar);
  const std::optional<std::string> invite = f.optional_text("invite", 1, 64);
  f.done();
  try {
    // This proves only that the holder of k signed the card. That k belongs to the account is a
    // separate question, settled by the is_device check, and a card needs both.
    signed_::verify(record, "profile", *record.k);
  } catch (const Error& e) {
    throw HttpError(400, "bad-record", "profile: " + e.message());
  }
  if (id != session.account) {
    throw HttpError(403, "wrong-account", "the card is for another account than yours");
  }
  if (!ctx.store().is_device(session.account, *record.k)) {
    throw HttpError(403, "not-a-device", "the card isn't signed by a device of this account");
  }
  ctx.check_time(ts, "the card's time");
  // A card without an invite skips this check.
  if (invite && public_invite(ctx.db(), session.account) != invite) {
    throw HttpError(400, "stale-invite", "the card's invite isn't your live public invite code");
  }
  Statement held = ctx.db().prepare("SELECT v FROM profile_cards WHERE account = ?1");
  held.bind(1, session.account);
  // The version must rise strictly: with 5 held, 5 and 4 get a 409 and 6 is taken. A first card
  // finds no row and may have any version. The column is signed, so the held value is cast back to
  // unsigned for the comparison.
  if (held.step() && static_cast<std::uint64_t>(held.integer(0)) >= v) {
    throw HttpError(409, "stale-version",
                    "the server holds version " + std::to_string(held.integer(0)) +
                        "; a new card must have a higher one");
  }
  // The v column repeats the version inside the record, so that this check and the "pv" of
  // presence frames can read it without parsing the card.
  ctx.db()
      .prepare("INSERT OR REPLACE INTO profile_cards (account, v, record) VALUES (?1, ?2, ?3)")
      .bind(1, session.account)
      .bind(2, static_cast<std::int64_t>(v))
      .bind(3, signed_::to_text(record))
      .run();
  return json_response(json::JsonValue::object());
}

Response get_profile(Context& ctx, Request& request) {
  allow_query(request, {"home"});
  const std::string& id = request.params.at(0);
  if (!identity::is_identity_id(id)) bad_request(quoted(id) + " isn't an identity ID");
  auto found = request.query.find("home");
  std::string home = found == request.query.end() ? std::string() : found->second;

  // An account held here is answered from here whatever "home" says, and a missing card gets its
  // own code, no-profile, apart from no-account.
  if (ctx.store().account_exists(id)) {
    Statement s = ctx.db().prepare("SELECT record FROM profile_cards WHERE account = ?1");
    s.bind(1, id);
    if (!s.step()) not_found("no-profile", id + " hasn't published a profile card");
    json::JsonValue answer = json::JsonValue::object();
    answer.set("profile", signed_::to_value(signed_::parse_text(s.text(0))));
    return json_response(answer);
  }
  // An account that moved away has its card at its new home.
  if (const std::optional<std::string> moved = ctx.store().moved_home(id)) home = *moved;
  // The search ends here without a home to ask, when the home is this server, or when a peer has
  // already forwarded the request. The last case keeps two servers with differing ideas of the
  // home from passing it back and forth.
  if (home.empty() || home == ctx.config().name || request.forwarded) {
    not_found("no-account", "no account " + id + " here");
  }
  if (!ctx.peers().knows(home)) not_found("unknown-server", "no server " + home);
  // The peer's answer goes back as it came, refusals included.
  return ctx.peers().forward(home, "GET", "profile/" + id + "?home=" + api::percent_encode(home));
}

}  // namespace

void add_profile_routes(Router& router, Context& ctx) {
  router.add("POST", "profile", [&ctx](Request& r) { return post_profile(ctx, r); });
  router.add("GET", "profile/{}", [&ctx](Request& r) { return get_profile(ctx, r); });
}

}  // namespace corvane::testserver
