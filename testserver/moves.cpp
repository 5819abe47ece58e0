// Accounts moving between homeservers.
//
// The new home takes a moving account through POST "register" with the account's whole chain,
// ending with the entry that sets its home here, and a "move" record signed by one of its
// devices. In check mode it only says whether it would. A real registration first asks the
// old home for the chain, which must hold the move entry: until the old home has it, the
// account is still the old home's. Then the new home stores the account with its chain, picks
// up the contact relations both sides still agree on and the group memberships, and tells the
// old home, which from then on hands everything addressed to the account on to the new home.
//
//   mover ──register(check)──▶ new home          (nothing stored)
//   mover ──chain/append────▶ old home           (move entry recorded)
//   mover ──register────────▶ new home ──GET chain/{id}──▶ old home   (entry there?)
//                                      ──peer/contact-moved──▶ contacts' servers
//                                      ──peer/moved─────────▶ old home   (now forwards)

#include <set>

#include "core/identity/identity.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/peers.h"
#include "testserver/relay.h"

namespace corvane::testserver {
namespace {

// Bounds on what a move record may list; no real account comes near them.
constexpr std::size_t max_move_contacts = 5000;
constexpr std::size_t max_move_groups = 5000;

json::JsonValue empty() { return json::JsonValue::object(); }

struct MoveRecord {
  std::vector<std::string> contacts;
  std::vector<Bytes> groups;
};

// The "move" record: signed by a device of the newest state, for this account, this server
// and exactly this chain.
MoveRecord read_move(Context& ctx, const signed_::SignedRecord& record,
                     const identity::ChainState& newest) {
  if (record.t != "move") throw HttpError(400, "bad-record", "the move must be a move record");
  if (!record.k) throw HttpError(400, "bad-record", "the move must name its signer by k");
  json::JsonValue body = record_body(record, "move");
  Fields fields(body, "move body");
  const std::string id = fields.text("id", 1, 64);
  const std::string server = fields.text("server", 1, 253);
  const Bytes head = fields.bytes("head", 32);
  const std::uint64_t ts = fields.uint("ts");
  MoveRecord move;
  move.contacts = identity_list(fields.array("contacts", 0, max_move_contacts),
                                "move body \"contacts\"", 0, max_move_contacts);
  std::set<Bytes> seen;
  for (const json::JsonValue& g : fields.array("groups", 0, max_move_groups)) {
    Bytes group = bytes_of(g, "move body \"groups\" element", 32, 32);
    if (!seen.insert(group).second) bad_request("move body \"groups\" names a group twice");
    move.groups.push_back(std::move(group));
  }
  fields.done();
  try {
    signed_::verify(record, "move", *record.k);
  } catch (const Error& e) {
    throw HttpError(400, "bad-record", "move: " + e.message());
  }
  if (!newest.devices.contains(*record.k)) {
    throw HttpError(403, "not-a-device", "the move isn't signed by a device of " + newest.id);
  }
  if (id != newest.id) {
    throw HttpError(400, "bad-record", "the move is for " + id + ", the chain is " + newest.id);
  }
  if (server != ctx.config().name) {
    throw HttpError(400, "wrong-server",
                    "the move is to " + server + ", this is " + ctx.config().name);
  }
  if (!std::equal(head.begin(), head.end(), newest.digest.begin(), newest.digest.end())) {
    throw HttpError(400, "bad-record", "the move's head isn't the chain's last entry");
  }
  for (const std::string& c : move.contacts) {
    if (c == id) bad_request("move body \"contacts\" names the account itself");
  }
  ctx.check_time(ts, "the move time");
  return move;
}

bool same_chain(const identity::Chain& a, const identity::Chain& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (signed_::to_text(a[i]) != signed_::to_text(b[i])) return false;
  }
  return true;
}

// Whether the old home serves a chain holding the entry.
void require_recorded(Context& ctx, const std::string& old_home, const std::string& id,
                      const identity::Digest& entry) {
  auto refuse = [&](const std::string& why) { throw HttpError(409, "move-not-recorded", why); };
  if (!ctx.peers().knows(old_home)) refuse(old_home + " isn't a server this one knows");
  json::JsonValue answer;
  try {
    answer = peer_answer(old_home,
                         ctx.peers().forward(old_home, "GET", "chain/" + id + "?home=" + old_home));
  } catch (const HttpError& e) {
    refuse(old_home + " didn't serve the chain: " + e.msg());
  }
  const json::JsonValue* entries = json::get(answer, "entries");
  if (entries && entries->as_array()) {
    for (const json::JsonValue& value : *entries->as_array()) {
      try {
        if (signed_::digest(signed_::parse(value)) == entry) return;
      } catch (const Error&) {
        // Whatever the old home holds beside the entry doesn't matter here.
      }
    }
  }
  refuse(old_home + " doesn't have the move in the chain of " + id);
}

// The other side of a relation with `from`, now living at `home`, for a local account:
// its row follows the account to its new home. Answers the mover's side of the relation it
// still agrees to ("contact", or "pending-out" for a request it has yet to answer), if any.
std::optional<std::pair<std::string, std::optional<std::string>>> follow_move(
    Context& ctx, std::string_view account, std::string_view from, std::string_view home) {
  Statement s =
      ctx.db().prepare("SELECT state, request FROM contacts WHERE account = ?1 AND peer = ?2");
  s.bind(1, account).bind(2, from);
  if (!s.step()) return std::nullopt;
  const std::string state = s.text(0);
  const std::string request = s.text(1);
  ctx.db()
      .prepare("UPDATE contacts SET home = ?3 WHERE account = ?1 AND peer = ?2")
      .bind(1, account)
      .bind(2, from)
      .bind(3, home)
      .run();
  if (state == "contact") return std::make_pair(std::string("contact"), std::nullopt);
  if (state == "pending-in") {
    return std::make_pair(std::string("pending-out"),
                          request.empty() ? std::nullopt : std::optional<std::string>(request));
  }
  return std::nullopt;
}

void save_side(Context& ctx, std::string_view account, std::string_view peer, std::string_view home,
               std::string_view state, const std::optional<std::string>& request) {
  Statement s = ctx.db().prepare(
      "INSERT OR REPLACE INTO contacts (account, peer, home, state, request) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, account).bind(2, peer).bind(3, home).bind(4, state);
  if (request) s.bind(5, *request);
  s.run();
}

// The mover's relations: each listed contact whose own side still has the mover keeps it,
// wherever it lives. A contact the mover lists but whose side has no relation gets none:
// a move can't make anyone a contact.
void carry_contacts(Context& ctx, const std::string& id, const std::vector<std::string>& contacts) {
  const std::string& here = ctx.config().name;
  std::vector<std::string> away;
  for (const std::string& c : contacts) {
    if (ctx.store().account_exists(c)) {
      if (auto side = follow_move(ctx, c, id, here))
        save_side(ctx, id, c, here, side->first, side->second);
    } else {
      away.push_back(c);
    }
  }
  for (const auto& [peer, url] : ctx.config().peers) {
    if (away.empty()) break;
    json::JsonValue to = json::JsonValue::array();
    for (const std::string& c : away) to.push(c);
    json::JsonValue body = json::JsonValue::object();
    body.set("id", id);
    body.set("home", here);
    body.set("to", std::move(to));
    json::JsonValue answer;
    try {
      answer = peer_answer(peer, ctx.peers().forward(peer, "POST", "peer/contact-moved", &body));
    } catch (const HttpError&) {
      continue;  // that peer's accounts keep their rows; traffic still reaches the mover
    }
    const json::JsonValue* taken = json::get(answer, "taken");
    if (!taken || !taken->as_array()) continue;
    for (const json::JsonValue& t : *taken->as_array()) {
      const json::JsonValue* c = json::get(t, "id");
      if (!c || !c->as_text() || std::find(away.begin(), away.end(), *c->as_text()) == away.end()) {
        continue;
      }
      const std::string contact = *c->as_text();
      std::erase(away, contact);
      const json::JsonValue* state = json::get(t, "state");
      if (!state || !state->as_text()) continue;
      if (*state->as_text() != "contact" && *state->as_text() != "pending-out") continue;
      std::optional<std::string> request;
      if (const json::JsonValue* r = json::get(t, "request"); r && r->as_text()) {
        request = *r->as_text();
      }
      save_side(ctx, id, contact, peer, *state->as_text(), request);
    }
  }
}

void tell_old_home(Context& ctx, const std::string& old_home, const std::string& id) {
  json::JsonValue body = json::JsonValue::object();
  body.set("id", id);
  try {
    ctx.peers().forward(old_home, "POST", "peer/moved", &body);
  } catch (const HttpError&) {
    // The old home goes on delivering to its copy until a repeated registration tells it.
  }
}

// The new home of a moved account says so; its word is taken only when the chain this server
// holds names the caller as the account's home.
Response post_peer_moved(Context& ctx, Request& request) {
  require_peer(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::string id = fields.text("id", 1, 64);
  fields.done();
  if (!identity::is_identity_id(id)) bad_request("\"id\" must be an identity ID");
  if (!ctx.store().account_known(id)) not_found("no-account", "no account " + id);
  const identity::ChainState newest = identity::validate_steps(ctx.store().chain(id));
  if (newest.home != request.peer) {
    throw HttpError(409, "move-not-recorded",
                    "the chain of " + id + " here doesn't name " + request.peer + " as its home");
  }
  ctx.store().set_moved(id, request.peer);
  return json_response(empty());
}

// A contact moved to the calling peer: the local accounts' rows follow it, and each says
// which side of the relation it still agrees to.
Response post_peer_contact_moved(Context& ctx, Request& request) {
  require_peer(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::string id = fields.text("id", 1, 64);
  const std::string home = fields.text("home", 1, 253);
  const std::vector<std::string> to =
      identity_list(fields.array("to", 1, max_move_contacts), "\"to\"", 1, max_move_contacts);
  fields.done();
  if (!identity::is_identity_id(id)) bad_request("\"id\" must be an identity ID");
  if (home != request.peer) bad_request("a contact moves to the server that says so");
  json::JsonValue taken = json::JsonValue::array();
  for (const std::string& c : to) {
    if (!ctx.store().account_exists(c)) continue;
    json::JsonValue entry = json::JsonValue::object();
    entry.set("id", c);
    if (auto side = follow_move(ctx, c, id, home)) {
      entry.set("state", side->first);
      if (side->second) entry.set("request", *side->second);
    }
    taken.push(std::move(entry));
  }
  json::JsonValue answer = json::JsonValue::object();
  answer.set("taken", std::move(taken));
  return json_response(answer);
}

}  // namespace

Response register_move(Context& ctx, const json::JsonValue& body) {
  Fields fields(body);
  const json::Array& values = fields.array("chain", 1, identity::served_chain_bounds.entries);
  const signed_::SignedRecord move_record = fields.record("move");
  const std::string invite = fields.text("invite", 0, 128);
  const std::optional<bool> check = fields.optional_boolean("check");
  fields.done();
  if (check == false) bad_request("check is true when given");

  identity::Chain chain;
  for (std::size_t i = 0; i < values.size(); ++i) {
    try {
      chain.push_back(signed_::parse(values[i]));
    } catch (const Error& e) {
      throw HttpError(400, "bad-record", "chain entry " + std::to_string(i) + ": " + e.message());
    }
    if (chain.back().t != "chain-entry") {
      throw HttpError(400, "bad-record",
                      "chain entry " + std::to_string(i) + " isn't a chain-entry record");
    }
  }
  std::vector<identity::ChainStep> steps;
  try {
    steps = identity::validate_chain(chain, identity::served_chain_bounds);
  } catch (const Error& e) {
    throw HttpError(400, "bad-chain", e.message());
  }
  const Config& config = ctx.config();
  const identity::ChainState& newest = steps.back().state;
  if (newest.home != config.name) {
    throw HttpError(400, "wrong-server",
                    "the chain's home is " + quoted(newest.home) + ", this is " + config.name);
  }
  if (steps.size() < 2 || steps[steps.size() - 2].state.home == config.name) {
    throw HttpError(400, "bad-chain", "the chain's last entry doesn't move the account here");
  }
  const std::string old_home = steps[steps.size() - 2].state.home;
  const MoveRecord move = read_move(ctx, move_record, newest);

  Store& store = ctx.store();
  json::JsonValue answer = json::JsonValue::object();
  if (store.account_known(newest.id)) {
    // The same registration again: its earlier answer was lost on the way.
    if (!same_chain(store.chain(newest.id), chain) || store.moved_home(newest.id)) {
      throw HttpError(409, "account-exists", newest.id + " is registered already");
    }
    if (check) return json_response(answer);
    tell_old_home(ctx, old_home, newest.id);
    answer.set("id", newest.id);
    answer.set("handle", *store.handle_of(newest.id));
    return json_response(answer);
  }
  check_handle(config, newest.handle);
  if (store.account_by_handle(newest.handle)) {
    throw HttpError(409, "handle-taken", "@" + newest.handle + " is taken");
  }
  const bool open_code = !config.invite_only && invite == ctx.open_invite();
  if (!open_code && !(check ? store.invite_exists(invite) : store.use_invite(invite))) {
    throw HttpError(403, "bad-invite",
                    invite.empty() ? "this server needs an invite code" : "unknown invite code");
  }
  if (check) return json_response(answer);

  require_recorded(ctx, old_home, newest.id, newest.digest);
  store.create_account(newest.id, newest.handle, chain.front(), newest.devices, ctx.clock().now());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    store.append_entry(newest.id, steps[i].state.seq, chain[i]);
  }
  carry_contacts(ctx, newest.id, move.contacts);
  for (const Bytes& group : move.groups) {
    ctx.db()
        .prepare("INSERT OR IGNORE INTO group_members (grp, account) VALUES (?1, ?2)")
        .bind(1, group)
        .bind(2, newest.id)
        .run();
  }
  tell_old_home(ctx, old_home, newest.id);
  answer.set("id", newest.id);
  answer.set("handle", newest.handle);
  return json_response(answer);
}

std::vector<std::string> hand_to_new_homes(Context& ctx, const std::vector<std::string>& ids,
                                           const json::JsonValue& item) {
  std::map<std::string, json::JsonValue> by_home;
  for (const std::string& id : ids) {
    if (auto home = ctx.store().moved_home(id); home && ctx.peers().knows(*home)) {
      auto [it, fresh] = by_home.try_emplace(*home, json::JsonValue::array());
      it->second.push(id);
    }
  }
  std::vector<std::string> taken;
  for (auto& [home, to] : by_home) {
    json::JsonValue entry = json::JsonValue::object();
    entry.set("to", std::move(to));
    entry.set("item", item);
    json::JsonValue items = json::JsonValue::array();
    items.push(std::move(entry));
    json::JsonValue body = json::JsonValue::object();
    body.set("items", std::move(items));
    try {
      const json::JsonValue answer =
          peer_answer(home, ctx.peers().forward(home, "POST", "peer/relay", &body));
      const json::Array& lists = json::get_array(answer, "taken");
      if (lists.empty() || !lists[0].as_array()) continue;
      for (const json::JsonValue& id : *lists[0].as_array()) {
        if (const std::string* t = id.as_text(); t && ctx.store().moved_home(*t) == home) {
          taken.push_back(*t);
        }
      }
    } catch (const HttpError&) {
    } catch (const Error&) {
    }
  }
  return taken;
}

void add_move_routes(Router& router, Context& ctx) {
  router.add("POST", "peer/moved", [&ctx](Request& r) { return post_peer_moved(ctx, r); });
  router.add("POST", "peer/contact-moved",
             [&ctx](Request& r) { return post_peer_contact_moved(ctx, r); });
}

}  // namespace corvane::testserver
