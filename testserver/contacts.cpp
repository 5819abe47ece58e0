// Contacts: requests, answers, removal and blocking, kept as one row per side of a relation.
//
// Each change has this account's side, done here, and the other account's side, done where
// that account lives: here for a local account, else through "peer/contact" at its server.
// The sides move like this (A asks B):
//
//   request:  A: pending-out          B: pending-in, and a "contact-request" notice
//   accept:   B: contact              A: contact (if still pending-out)
//   decline:  B: gone                 A: gone, and a "contact-declined" notice (if pending-out)
//   cancel:   A: gone                 B: gone (if still pending-in)
//   remove:   A: gone                 B: gone (unless B blocked A)
//   block:    A: blocked              B: gone (unless B blocked A)
//   unblock:  A: gone
//
// A request needs a live invite code of the addressee and uses it once; a request to someone
// who blocked the requester is taken and goes nowhere.

#include <algorithm>
#include <functional>

#include "core/identity/identity.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/invites.h"
#include "testserver/peers.h"
#include "testserver/relay.h"

namespace corvane::testserver {
namespace {

// A peer's contact change carries the requester's whole chain.
constexpr std::size_t max_peer_contact_body = 8u << 20;

// One account's view of a peer; the key pair (account, peer) stays with the caller. No row means
// no relation, and the states written here are "pending-out", "pending-in", "contact" and
// "blocked". `home` can be empty, since post_block may store a block without knowing where the
// peer lives.
struct Row {
  std::string home;
  std::string state;
  // Set while a request is pending in either direction. Accepting or blocking saves the row
  // without it.
  std::optional<std::string> request;  // canonical envelope text
};

std::optional<Row> load_row(Db& db, std::string_view account, std::string_view peer) {
  Statement s =
      db.prepare("SELECT home, state, request FROM contacts WHERE account = ?1 AND peer = ?2");
  s.bind(1, account).bind(2, peer);
  if (!s.step()) return std::nullopt;
  Row row{s.text(0), s.text(1), std::nullopt};
  // Statement::text reads NULL as an empty string, so a row saved without a request comes back as
  // nullopt here.
  if (!s.text(2).empty()) row.request = s.text(2);
  return row;
}

// Writes the row as a whole, so nothing of an old one carries over: a caller that wants to keep
// the home must pass it again, and an empty `request` erases the stored one.
void save_row(Db& db, std::string_view account, std::string_view peer, std::string_view home,
              std::string_view state, const std::optional<std::string>& request) {
  Statement s = db.prepare(
      "INSERT OR REPLACE INTO contacts (account, peer, home, state, request) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, account).bind(2, peer).bind(3, home).bind(4, state);
  // This relies on the Statement destructor clearing its bindings; otherwise the cached statement
  // could still hold the request of an earlier call.
  if (request) s.bind(5, *request);  // unbound: NULL
  s.run();
}

// Deleting a row that doesn't exist is no error, so callers that care check with load_row first.
void drop_row(Db& db, std::string_view account, std::string_view peer) {
  db.prepare("DELETE FROM contacts WHERE account = ?1 AND peer = ?2")
      .bind(1, account)
      .bind(2, peer)
      .run();
}

// The other side of a change, for account `to`, made by `from` of server `home`.
struct Change {
  std::string op;
  // The account that acts, which isn't always the requester: for an accept or a decline it is the
  // addressee of the original request.
  std::string from;
  // The server of `from`. For a request, the receiving side stores it as the home of its new row.
  std::string home;
  std::string to;
  json::JsonValue record;  // the request or decline record, for those two
  json::JsonValue chain;   // the requester's chain entries, for a request
};

// The wire form that post_peer_contact reads back, so field names have to change in both places.
// Null records and chains are left out because the receiver reads them just for the ops that carry
// them.
json::JsonValue change_json(const Change& c) {
  json::JsonValue v = json::JsonValue::object();
  v.set("op", c.op);
  v.set("from", c.from);
  v.set("home", c.home);
  v.set("to", c.to);
  if (!c.record.is_null()) v.set("record", c.record);
  if (!c.chain.is_null()) v.set("chain", c.chain);
  return v;
}

json::JsonValue notice_item(json::JsonValue notice) {
  json::JsonValue item = json::JsonValue::object();
  item.set("notice", std::move(notice));
  return item;
}

// The invite code a request carries (checked to be text when the request came in).
std::string invite_of(const json::JsonValue& record) {
  const json::JsonValue body = record_body(signed_::parse(record), "contact-request");
  const json::JsonValue* code = json::get(body, "invite");
  return code && code->as_text() ? *code->as_text() : std::string();
}

// The other side, for a local `to`.
void apply_change(Context& ctx, const Change& c) {
  // The row loaded here is `to`'s view of `from`, so states are judged from the receiving side.
  // When B accepts A's request, `from` is B, `to` is A, and A's row must say "pending-out" to
  // become "contact".
  Db& db = ctx.db();
  if (!ctx.store().account_exists(c.to)) not_found("no-account", "no account " + c.to);
  const std::optional<Row> row = load_row(db, c.to, c.from);
  if (c.op == "request") {
    const std::string code = invite_of(c.record);
    // The code is checked before the block, so a blocked requester with a dead code gets the same
    // 403 as anyone else.
    if (!invite_is_live(db, c.to, code)) {
      throw HttpError(403, "bad-invite", "that isn't a live invite code of " + c.to);
    }
    // Returns without an error and before use_invite: the requester sees an ordinary success, the
    // code stays unused, and the addressee gets neither a row nor a notice.
    if (row && row->state == "blocked") return;
    use_invite(db, code);
    // Parsing and writing the record again gives the canonical text, from which post_decline later
    // computes the digest it compares.
    save_row(db, c.to, c.from, c.home, "pending-in", signed_::to_text(signed_::parse(c.record)));
    json::JsonValue notice = json::JsonValue::object();
    notice.set("t", "contact-request");
    notice.set("request", c.record);
    notice.set("chain", c.chain);
    deliver_item(ctx, c.to, notice_item(std::move(notice)));
  } else if (c.op == "accept") {
    // An accept that finds no pending request, for instance because the requester has cancelled
    // meanwhile, changes nothing and isn't refused. The home already in the row is kept over the
    // one in the change.
    if (row && row->state == "pending-out") save_row(db, c.to, c.from, row->home, "contact", {});
  } else if (c.op == "decline") {
    // Leaving before the notice keeps a late or repeated decline from telling the account about a
    // request it no longer has.
    if (!row || row->state != "pending-out") return;
    drop_row(db, c.to, c.from);
    json::JsonValue notice = json::JsonValue::object();
    notice.set("t", "contact-declined");
    notice.set("decline", c.record);
    deliver_item(ctx, c.to, notice_item(std::move(notice)));
  } else if (c.op == "cancel") {
    // A row in another state stays, so a cancel can't undo a contact or lift a block.
    if (row && row->state == "pending-in") drop_row(db, c.to, c.from);
  } else if (row && row->state != "blocked") {  // remove, block
    drop_row(db, c.to, c.from);
  }
}

// Carries out the other side wherever `to` lives; answers the name of its server. `home` is
// where it is believed to live (empty: unknown, every peer is asked). A refusal of the other
// side refuses the whole request.
std::string carry_out(Context& ctx, const Change& c, const std::string& home) {
  // A local account is tried first, whatever `home` says, so a stale home can't send the change
  // away from an account that lives here.
  if (ctx.store().account_exists(c.to)) {
    apply_change(ctx, c);
    return ctx.config().name;
  }
  const json::JsonValue body = change_json(c);
  // An empty home, this server's own name (the account isn't here, as checked above) or a name
  // that is no longer a peer falls through to asking the peers.
  if (!home.empty() && home != ctx.config().name && ctx.peers().knows(home)) {
    pass_refusal(ctx.peers().forward(home, "POST", "peer/contact", &body));
    return home;
  }
  auto answer = ask_peers(ctx, "POST", "peer/contact", &body);
  if (!answer) not_found("no-account", "no account " + c.to);
  pass_refusal(answer->second);
  // The peer that answered; post_request stores this name, so later changes can go straight to it.
  return answer->first;
}

// Reads the body {"id": ...} shared by accept, cancel, remove, block and unblock. Refusing the
// session's own ID keeps an account from getting a row about itself; signed_by_session makes the
// same check for requests and declines.
std::string read_id(const Session& session, const Request& request) {
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  std::string id = fields.text("id", 1, 64);
  fields.done();
  if (!identity::is_identity_id(id)) bad_request("\"id\" must be an identity ID");
  if (id == session.account) bad_request("that's this account itself");
  return id;
}

// Being noreturn, it lets callers use `row` right after their check, as no path with an empty row
// goes on.
[[noreturn]] void not_pending(std::string_view what) {
  throw HttpError(409, "not-pending", std::string(what));
}

// A contact record ("contact-request" or "contact-decline") signed by a current device of
// the session's account, with its body checked by `read` and its time within the window.
json::JsonValue signed_by_session(Context& ctx, const Session& session,
                                  const signed_::SignedRecord& record, std::string_view type,
                                  const std::function<void(Fields&)>& read) {
  if (record.t != type) {
    throw HttpError(400, "bad-record", "the record must be of type " + quoted(type));
  }
  if (!record.k) throw HttpError(400, "bad-record", "the record must name its signer by k");
  json::JsonValue body = record_body(record, std::string(type));
  Fields fields(body, std::string(type) + " body");
  const std::string from = fields.text("from", 1, 64);
  const std::string to = fields.text("to", 1, 64);
  const std::uint64_t ts = fields.uint("ts");
  // `read` has to take the fields particular to the type before done() ends the reading of the
  // body.
  read(fields);
  fields.done();
  if (!identity::is_identity_id(from) || !identity::is_identity_id(to)) {
    bad_request(std::string(type) + " from and to must be identity IDs");
  }
  try {
    // This proves just that the holder of the key named by `k` signed the record. The checks below
    // tie that key to the account, so neither part is enough alone.
    signed_::verify(record, type, *record.k);
  } catch (const Error& e) {
    throw HttpError(400, "bad-record", std::string(type) + ": " + e.message());
  }
  if (from != session.account) {
    throw HttpError(403, "wrong-account", "the record speaks for another account than yours");
  }
  // The key may belong to any current device of the account; it needn't be the one this session
  // was opened with.
  if (!ctx.store().is_device(session.account, *record.k)) {
    throw HttpError(403, "not-a-device", "the record isn't signed by a device of this account");
  }
  if (to == from) bad_request("that's this account itself");
  ctx.check_time(ts, "the record's time");
  return body;
}

Response post_request(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const signed_::SignedRecord record = fields.record("request");
  fields.done();
  const json::JsonValue rb =
      signed_by_session(ctx, session, record, "contact-request", [](Fields& f) {
        // The values are read for their checks and then dropped; apply_change takes the invite out
        // of the record again through invite_of.
        f.text("invite", 1, 64);
        f.bytes("nonce", 16);
      });
  const std::string to = json::get_text(rb, "to");

  // The whole chain travels with the request and ends up in the addressee's notice, next to the
  // signed record.
  json::JsonValue chain = json::JsonValue::array();
  for (const signed_::SignedRecord& entry : ctx.store().chain(session.account)) {
    chain.push(signed_::to_value(entry));
  }
  const Change change{"request", session.account,           ctx.config().name,
                      to,        signed_::to_value(record), std::move(chain)};
  // An older row serves as a hint of where `to` lives. Without one the home is empty and carry_out
  // finds the server by asking.
  const std::optional<Row> row = load_row(ctx.db(), session.account, to);
  // The other side goes first here, unlike in the other handlers: its answer supplies the home to
  // store, and a refusal such as "bad-invite" throws before a row is written.
  const std::string home = carry_out(ctx, change, row ? row->home : std::string());
  save_row(ctx.db(), session.account, to, home, "pending-out", signed_::to_text(record));
  return json_response(json::JsonValue::object());
}

Response post_accept(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  const std::string id = read_id(session, request);
  const std::optional<Row> row = load_row(ctx.db(), session.account, id);
  if (!row || row->state != "pending-in") not_pending("no pending request from " + id);
  // Saved without the request, which has served its purpose once the relation is a contact.
  save_row(ctx.db(), session.account, id, row->home, "contact", {});
  // This side is already written when the other one is told. A refusal there throws, and the write
  // is undone with the store transaction that the request runs in.
  carry_out(ctx, Change{"accept", session.account, ctx.config().name, id, {}, {}}, row->home);
  return json_response(json::JsonValue::object());
}

Response post_decline(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const signed_::SignedRecord record = fields.record("decline");
  fields.done();
  Bytes digest;
  // The lambda fills `digest` while the body is being checked, so it must not be used before this
  // call returns.
  const json::JsonValue rb =
      signed_by_session(ctx, session, record, "contact-decline",
                        [&digest](Fields& f) { digest = f.bytes("request", 32); });
  const std::string to = json::get_text(rb, "to");
  const std::optional<Row> row = load_row(ctx.db(), session.account, to);
  if (!row || row->state != "pending-in" || !row->request) {
    not_pending("no pending request from " + to);
  }
  // Ties the decline to one exact request. If the requester sent a second request that replaced
  // the first, a decline signed for the first has another digest and gets 409, and the second
  // stays pending.
  const signed_::Digest held = signed_::digest(signed_::parse_text(*row->request));
  if (!std::equal(held.begin(), held.end(), digest.begin(), digest.end())) {
    not_pending("the decline names another request than the pending one");
  }
  drop_row(ctx.db(), session.account, to);
  carry_out(
      ctx, Change{"decline", session.account, ctx.config().name, to, signed_::to_value(record), {}},
      row->home);
  return json_response(json::JsonValue::object());
}

Response post_cancel(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  const std::string id = read_id(session, request);
  const std::optional<Row> row = load_row(ctx.db(), session.account, id);
  // Once the addressee has accepted, this row says "contact" and the cancel gets 409; ending the
  // relation then takes a remove.
  if (!row || row->state != "pending-out") not_pending("no pending request to " + id);
  drop_row(ctx.db(), session.account, id);
  carry_out(ctx, Change{"cancel", session.account, ctx.config().name, id, {}, {}}, row->home);
  return json_response(json::JsonValue::object());
}

Response post_remove(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  const std::string id = read_id(session, request);
  // Any state will do, so this also withdraws a pending request or clears a block. The row is a
  // copy, so its home and state can still be used after the delete.
  const std::optional<Row> row = load_row(ctx.db(), session.account, id);
  if (!row) not_found("no-contact", id + " isn't among this account's contacts");
  drop_row(ctx.db(), session.account, id);
  // A blocked account's side went when it was blocked.
  if (row->state != "blocked") {
    carry_out(ctx, Change{"remove", session.account, ctx.config().name, id, {}, {}}, row->home);
  }
  return json_response(json::JsonValue::object());
}

Response post_block(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  const std::string id = read_id(session, request);
  const std::optional<Row> row = load_row(ctx.db(), session.account, id);
  // A block needs no earlier relation, and peers aren't asked about an unknown ID. Its home may
  // then stay empty, which makes carry_out search the peers if this account later sends a request.
  std::string home = row ? row->home : std::string();
  if (home.empty() && ctx.store().account_exists(id)) home = ctx.config().name;
  save_row(ctx.db(), session.account, id, home, "blocked", {});
  // Without an earlier row nobody is told of the block, and blocking twice tells the other side
  // once, since its row went the first time.
  if (row && row->state != "blocked") {
    carry_out(ctx, Change{"block", session.account, ctx.config().name, id, {}, {}}, row->home);
  }
  return json_response(json::JsonValue::object());
}

Response post_unblock(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  const std::string id = read_id(session, request);
  const std::optional<Row> row = load_row(ctx.db(), session.account, id);
  if (!row || row->state != "blocked") {
    throw HttpError(409, "not-blocked", id + " isn't blocked");
  }
  // Nothing of the time before the block comes back: the relation is simply gone, and becoming
  // contacts again takes a new request.
  drop_row(ctx.db(), session.account, id);
  return json_response(json::JsonValue::object());
}

Response get_contacts(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  Statement s = ctx.db().prepare(
      "SELECT peer, state, request FROM contacts WHERE account = ?1 ORDER BY peer");
  s.bind(1, session.account);
  json::JsonValue items = json::JsonValue::array();
  while (s.step()) {
    json::JsonValue item = json::JsonValue::object();
    item.set("id", s.text(0));
    item.set("state", s.text(1));
    // NULL reads as empty, so the field appears just for rows that hold a request. It is sent as a
    // JSON record, not as the stored text.
    if (const std::string r = s.text(2); !r.empty()) {
      item.set("request", signed_::to_value(signed_::parse_text(r)));
    }
    items.push(std::move(item));
  }
  json::JsonValue answer = json::JsonValue::object();
  answer.set("items", std::move(items));
  return json_response(answer);
}

// The other side of a change made on a peer, for one of this server's accounts.
Response post_peer_contact(Context& ctx, Request& request) {
  require_peer(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  Change c;
  c.op = fields.text("op", 1, 16);
  c.from = fields.text("from", 1, 64);
  c.home = fields.text("home", 1, 253);
  c.to = fields.text("to", 1, 64);
  static constexpr std::string_view ops[] = {"request", "accept", "decline",
                                             "cancel",  "remove", "block"};
  // Unknown ops must stop here, because the last branch of apply_change would treat them as a
  // remove or block and drop the row.
  if (std::find(std::begin(ops), std::end(ops), c.op) == std::end(ops)) {
    bad_request("unknown op " + quoted(c.op));
  }
  if (c.op == "request" || c.op == "decline") {
    const signed_::SignedRecord record = fields.record("record");
    const std::string type = c.op == "request" ? "contact-request" : "contact-decline";
    if (record.t != type) throw HttpError(400, "bad-record", "the record must be a " + type);
    c.record = signed_::to_value(record);
    if (c.op == "request") {
      const json::JsonValue body_of = record_body(record, type);
      // Keeps the promise invite_of builds on, that the code is text. Local requests get theirs
      // from post_request's reading of the fields.
      if (!json::get(body_of, "invite") || !json::get(body_of, "invite")->as_text()) {
        throw HttpError(400, "bad-record", "the request carries no invite code");
      }
      c.chain = json::JsonValue(fields.array("chain", 1, 10000));
    }
  }
  fields.done();
  if (!identity::is_identity_id(c.from) || !identity::is_identity_id(c.to)) {
    bad_request("from and to must be identity IDs");
  }
  // The name may be stored as the home of a new row, and carry_out later forwards to it, so it has
  // to be one this server has a URL for.
  if (!ctx.config().peers.contains(c.home)) {
    bad_request(quoted(c.home) + " isn't a peer of this server");
  }
  // The account has left, so the body goes on unchanged to its new server and nothing is applied
  // here. A refusal from there is passed back to the calling peer.
  if (const std::optional<std::string> moved = ctx.store().moved_home(c.to)) {
    pass_refusal(ctx.peers().forward(*moved, "POST", "peer/contact", &body));
    return json_response(json::JsonValue::object());
  }
  apply_change(ctx, c);
  return json_response(json::JsonValue::object());
}

}  // namespace

// The handlers hold `ctx` by reference, so it must outlive the router. The peer route gets its own
// body limit of 8 MiB, 8,388,608 bytes, because of the chain it may carry.
void add_contact_routes(Router& router, Context& ctx) {
  router.add("GET", "contacts", [&ctx](Request& r) { return get_contacts(ctx, r); });
  router.add("POST", "contacts/request", [&ctx](Request& r) { return post_request(ctx, r); });
  router.add("POST", "contacts/accept", [&ctx](Request& r) { return post_accept(ctx, r); });
  router.add("POST", "contacts/decline", [&ctx](Request& r) { return post_decline(ctx, r); });
  router.add("POST", "contacts/cancel", [&ctx](Request& r) { return post_cancel(ctx, r); });
  router.add("POST", "contacts/remove", [&ctx](Request& r) { return post_remove(ctx, r); });
  router.add("POST", "contacts/block", [&ctx](Request& r) { return post_block(ctx, r); });
  router.add("POST", "contacts/unblock", [&ctx](Request& r) { return post_unblock(ctx, r); });
  router.add(
      "POST", "peer/contact", [&ctx](Request& r) { return post_peer_contact(ctx, r); },
      max_peer_contact_body);
}

}  // namespace corvane::testserver
