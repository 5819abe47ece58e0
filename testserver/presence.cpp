// Presence: an account's state goes to its contacts' open streams as a presence frame, on
// this server directly and through "peer/presence" on the servers of foreign contacts. The
// server keeps no presence of its own; a frame goes out only when it is set.

#include <map>

#include "core/identity/identity.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/peers.h"
#include "testserver/relay.h"
#include "testserver/stream.h"
#include "testserver/text.h"

namespace corvane::testserver {
namespace {

constexpr std::size_t max_status = 128;
constexpr std::size_t max_contacts = 10000;

bool is_state(std::string_view state) {
  return state == "available" || state == "online" || state == "away" || state == "busy" ||
         state == "offline";
}

// The state and status of a presence, checked as the client sends them.
void read_presence(Fields& fields, json::JsonValue& frame) {
  const std::string state = fields.text("state", 1, 16);
  if (!is_state(state)) bad_request("\"state\" must be available, online, away, busy or offline");
  frame.set("state", state);
  // The first bound is 4 * 128 = 512, as a character takes at most four bytes in UTF-8; the count
  // of characters then sets the real limit.
  if (std::optional<std::string> status = fields.optional_text("status", 1, 4 * max_status)) {
    if (characters(*status) > max_status) bad_request("\"status\" is over 128 characters");
    frame.set("status", *status);
  }
}

// Answers 0 for an account without a card, so "pv" is present in a frame either way.
std::int64_t card_version(Db& db, std::string_view account) {
  Statement s = db.prepare("SELECT v FROM profile_cards WHERE account = ?1");
  s.bind(1, account);
  return s.step() ? s.integer(0) : 0;
}

// The callback owns its account and frame, because the caller's locals may be gone by the time the
// commit is through.
void push_frame(Context& ctx, std::string account, json::JsonValue frame) {
  ctx.after_commit([&ctx, account = std::move(account), frame = std::move(frame)] {
    ctx.streams().send_presence(account, frame);
  });
}

Response post_presence(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  json::JsonValue frame = json::JsonValue::object();
  frame.set("t", "presence");
  // The ID comes from the session and not from the body, so a client can set presence for its own
  // account only.
  frame.set("id", session.account);
  read_presence(fields, frame);
  fields.done();
  frame.set("ts", static_cast<std::int64_t>(ctx.clock().now()));
  frame.set("pv", card_version(ctx.db(), session.account));

  std::map<std::string, json::JsonValue> away;  // peer -> contacts there
  Statement s = ctx.db().prepare(
      "SELECT peer, home FROM contacts WHERE account = ?1 AND state = 'contact' ORDER BY peer");
  s.bind(1, session.account);
  // These rows must be read to the end before the first forward below, which runs the main loop
  // while this statement would still be stepping. So the loop only collects foreign contacts, and
  // the calls follow it.
  while (s.step()) {
    const std::string peer = s.text(0);
    const std::string home = s.text(1);
    // A recorded move wins over the home in the contact row: if the row says A and the store says
    // B, the frame goes to B.
    const std::string there = ctx.store().moved_home(peer).value_or(home);
    if (ctx.store().account_exists(peer)) {
      push_frame(ctx, peer, frame);
    } else if (ctx.peers().knows(there)) {
      // One request goes to each server, not to each contact: two contacts on B and one on C make
      // two entries, B with two IDs and C with one. A contact that is neither here nor on a known
      // server is skipped.
      auto [it, fresh] = away.try_emplace(there, json::JsonValue::array());
      it->second.push(peer);
    }
  }
  // Presence is a hint: a peer that can't be reached just misses it.
  for (auto& [home, to] : away) {
    json::JsonValue relay = json::JsonValue::object();
    relay.set("to", std::move(to));
    relay.set("frame", frame);
    try {
      // The status of the answer isn't looked at either. A NestedPeerCall isn't an HttpError, so
      // it passes this catch and reaches the server.
      ctx.peers().forward(home, "POST", "peer/presence", &relay);
    } catch (const HttpError&) {
    }
  }
  return json_response(json::JsonValue::object());
}

// A peer's account set its presence; its contacts here get the frame.
Response post_peer_presence(Context& ctx, Request& request) {
  require_peer(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::vector<std::string> to =
      identity_list(fields.array("to", 1, max_contacts), "\"to\"", 1, max_contacts);
  Fields f(fields.object("frame"), "frame");
  fields.done();
  // Built anew from checked fields instead of passing on what the peer sent.
  json::JsonValue frame = json::JsonValue::object();
  if (f.text("t", 1, 16) != "presence") bad_request("frame must be a presence frame");
  frame.set("t", "presence");
  const std::string id = f.text("id", 1, 64);
  if (!identity::is_identity_id(id)) bad_request("frame id must be an identity ID");
  frame.set("id", id);
  read_presence(f, frame);
  // The time and card version stay those of the sending server, since this one needn't hold the
  // account or its card.
  frame.set("ts", static_cast<std::int64_t>(f.uint("ts")));
  frame.set("pv", static_cast<std::int64_t>(f.uint("pv")));
  f.done();
  std::map<std::string, json::JsonValue> moved;  // new home -> accounts that moved there
  for (const std::string& account : to) {
    // A moved account skips the contact check below, which its new home makes from its own rows.
    // If that home isn't a known peer, the account is handled like a local one.
    if (const std::optional<std::string> home = ctx.store().moved_home(account);
        home && ctx.peers().knows(*home)) {
      auto [it, fresh] = moved.try_emplace(*home, json::JsonValue::array());
      it->second.push(account);
      continue;
    }
    // The recipient's own contact row decides, so a peer can't push frames to accounts that don't
    // hold the sender as a contact. The statement ends with each pass, before the forwards below
    // start.
    Statement s = ctx.db().prepare(
        "SELECT 1 FROM contacts WHERE account = ?1 AND peer = ?2 AND state = 'contact'");
    s.bind(1, account).bind(2, id);
    if (s.step()) push_frame(ctx, account, frame);
  }
  for (auto& [home, accounts] : moved) {
    json::JsonValue relay = json::JsonValue::object();
    relay.set("to", std::move(accounts));
    relay.set("frame", frame);
    try {
      ctx.peers().forward(home, "POST", "peer/presence", &relay);
    } catch (const HttpError&) {
    }
  }
  return json_response(json::JsonValue::object());
}

}  // namespace

void add_presence_routes(Router& router, Context& ctx) {
  router.add("POST", "presence", [&ctx](Request& r) { return post_presence(ctx, r); });
  router.add("POST", "peer/presence", [&ctx](Request& r) { return post_peer_presence(ctx, r); });
}

}  // namespace corvane::testserver
