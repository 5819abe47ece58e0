// Accounts: registration, the challenge-response sign-in, chains, handles and server documents.

#include "core/api/api.h"
#include "core/identity/identity.h"
#include "crypto/random.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/peers.h"
#include "testserver/relay.h"

namespace corvane::testserver {
namespace {

// Added to the clock's time in `post_challenge`. A challenge made at 1000 is stored with 1300;
// `post_session` still takes it at 1300 and refuses it at 1301.
constexpr std::uint64_t challenge_lifetime = 300;
constexpr std::size_t max_id = 64;

// Copies without checking the length, so `b` must not be longer than a key. `post_challenge` asks
// for 32 bytes before it calls this.
DeviceKey device_key(const Bytes& b) {
  DeviceKey k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// The name part of a handle: 1 to 32 of a-z, 0-9, "-" and "_", starting with a letter or digit.
bool good_handle_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  // Spelled out as ranges, so the locale has no say and upper-case letters are refused, not
  // folded.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  // A dot is refused as well. `get_resolve` relies on that when it takes everything after the
  // first dot as the domain.
  for (char c : name) {
    if (!alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

void check_handle(const Config& config, const std::string& handle) {
  // With `handles` set to "hub.test" the suffix is ".hub.test", 9 characters. "ann.hub.test"
  // leaves the name "ann"; ".hub.test" alone fails the size test, and "a.b.hub.test" fails because
  // its name has a dot. The size is tested first so that the subtraction can't wrap around.
  const std::string suffix = "." + config.handles;
  if (handle.size() <= suffix.size() || !handle.ends_with(suffix) ||
      !good_handle_name(std::string_view(handle).substr(0, handle.size() - suffix.size()))) {
    throw HttpError(400, "bad-handle",
                    quoted(handle) + " isn't a handle of the form name" + suffix);
  }
}

namespace {

// `get_chain` puts the ID into a peer's path without escaping it, so it has to be checked before
// any use.
std::string id_param(const Request& request) {
  const std::string& id = request.params.at(0);
  if (!identity::is_identity_id(id)) bad_request(quoted(id) + " isn't an identity ID");
  return id;
}

// Checks the genesis by itself first, then against this server, then against the stored accounts,
// and looks at the invite last. Nothing is created until all of that has passed.
Response post_register(Context& ctx, Request& request) {
  json::JsonValue body = parse_body(request);
  // A body with a "chain" belongs to an account moving here and is handed on whole, before its
  // fields are read as those of a new registration.
  if (json::get(body, "chain")) return register_move(ctx, body);
  Fields fields(body);
  signed_::SignedRecord genesis = fields.record("genesis");
  std::string invite = fields.text("invite", 0, 128);
  fields.done();

  if (genesis.t != "chain-entry") {
    throw HttpError(400, "bad-record", "the genesis must be a chain-entry record");
  }
  std::vector<identity::ChainStep> steps;
  try {
    // The genesis is validated as a chain of one entry. The state after that entry supplies the
    // ID, home, handle, devices and time used below, so none of them is taken from unsigned parts
    // of the request.
    steps = identity::validate_chain({genesis});
  } catch (const Error& e) {
    throw HttpError(400, "bad-chain", "genesis: " + e.message());
  }
  const identity::ChainState& state = steps.front().state;
  const Config& config = ctx.config();
  // The home is part of what was signed, so a genesis made for another server can't be registered
  // here.
  if (state.home != config.name) {
    throw HttpError(400, "wrong-server",
                    "the genesis sets home " + quoted(state.home) + ", this is " + config.name);
  }
  check_handle(config, state.handle);
  ctx.check_time(state.ts, "the genesis time");

  Store& store = ctx.store();
  // An account that moved away is still known, so its ID can't be registered as new either.
  if (store.account_known(state.id)) {
    throw HttpError(409, "account-exists", state.id + " is registered already");
  }
  if (store.account_by_handle(state.handle)) {
    throw HttpError(409, "handle-taken", "@" + state.handle + " is taken");
  }
  // The open invite counts only while the server isn't invite-only. When it matches, `use_invite`
  // isn't called at all; otherwise that call comes after the other checks, so a taken handle is
  // reported before the code is touched.
  const bool open_code = !config.invite_only && invite == ctx.open_invite();
  if (!open_code && !store.use_invite(invite)) {
    throw HttpError(403, "bad-invite",
                    invite.empty() ? "this server needs an invite code" : "unknown invite code");
  }
  store.create_account(state.id, state.handle, genesis, state.devices, ctx.clock().now());
  json::JsonValue answer = json::JsonValue::object();
  answer.set("id", state.id);
  answer.set("handle", state.handle);
  return json_response(answer);
}

Response post_challenge(Context& ctx, Request& request) {
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  std::string id = fields.text("id", 1, max_id);
  DeviceKey key = device_key(fields.bytes("key", 32));
  fields.done();

  Store& store = ctx.store();
  if (!store.account_known(id)) not_found("no-account", "no account " + id);
  if (!store.is_device(id, key)) {
    throw HttpError(403, "not-a-device", "that key isn't a device of " + id);
  }
  const std::uint64_t now = ctx.clock().now();
  Bytes nonce = crypto::random_bytes(32);
  // Stored under the account and the device key, the same pair `post_session` looks it up by.
  store.set_challenge(id, key, nonce, now + challenge_lifetime);
  json::JsonValue answer = json::JsonValue::object();
  answer.set("nonce", json::JsonValue::bytes(nonce));
  // Lets the client sign its answer with this server's time when its own clock is off.
  answer.set("now", static_cast<std::int64_t>(now));
  return json_response(answer);
}

// Trades a signed challenge for a session token. The body is read first because it names the
// account, but no stored data is looked up or changed before the signature has been verified.
Response post_session(Context& ctx, Request& request) {
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  signed_::SignedRecord record = fields.record("auth");
  fields.done();

  if (record.t != "auth") throw HttpError(400, "bad-record", "the sign-in must be an auth record");
  // The signer is optional in a record, and `verify` and the device check below both dereference
  // it.
  if (!record.k) throw HttpError(400, "bad-record", "the sign-in must name its signer by k");
  json::JsonValue auth_body = record_body(record, "auth");
  Fields auth(auth_body, "auth body");
  std::string id = auth.text("id", 1, max_id);
  Bytes nonce = auth.bytes("nonce", 32);
  std::string server = auth.text("server", 1, 253);
  std::uint64_t ts = auth.uint("ts");
  // Read to check its length; the value isn't used.
  auth.text("name", 0, 256);
  auth.done();
  try {
    // This proves only that the holder of the key named in the record signed it. That the key
    // belongs to the account is settled by `is_device` below.
    signed_::verify(record, "auth", *record.k);
  } catch (const Error& e) {
    throw HttpError(400, "bad-record", "auth: " + e.message());
  }

  const Config& config = ctx.config();
  // Keeps a record signed for one server from opening a session on another.
  if (server != config.name) {
    throw HttpError(400, "wrong-server",
                    "the sign-in is for " + server + ", this is " + config.name);
  }
  Store& store = ctx.store();
  if (!store.account_known(id)) not_found("no-account", "no account " + id);
  const DeviceKey key = *record.k;
  if (!store.is_device(id, key)) {
    throw HttpError(403, "not-a-device", "the signer isn't a device of " + id);
  }
  ctx.check_time(ts, "the sign-in time");
  auto live = store.challenge(id, key);
  // A missing challenge, an expired one and a different nonce get the same answer. The stored
  // challenge stays in place, so a wrong nonce doesn't use it up.
  if (!live || live->second < ctx.clock().now() || live->first != nonce) {
    throw HttpError(401, "bad-nonce", "no live challenge with that nonce; ask for a new one");
  }
  // Dropped before the session is made, so that the same signed record can't open a second one.
  store.drop_challenge(id, key);
  const std::string token = json::base64url(crypto::random_bytes(32));
  store.create_session(token, id, key, ctx.clock().now());
  json::JsonValue answer = json::JsonValue::object();
  answer.set("token", token);
  return json_response(answer);
}

// An absent parameter and an empty one look alike to the caller. `get_chain` counts on it: it
// sends peers "?home=" when it knows no home.
std::string query_or_empty(const Request& request, const std::string& name) {
  auto found = request.query.find(name);
  return found == request.query.end() ? std::string() : found->second;
}

// Where a contact of the signed-in caller's account lives, as this server noted it when the
// two became contacts; empty when the caller has no session or no such contact. A device that
// has just joined its account knows its contacts' IDs but not yet their homes.
std::string contact_home(Context& ctx, const Request& request, const std::string& id) {
  if (!request.bearer) return {};
  const std::optional<Session> session = ctx.store().session(*request.bearer);
  // An unknown token counts as no session and doesn't fail the request, because chains are also
  // served to callers who aren't signed in.
  if (!session) return {};
  Statement s = ctx.db().prepare("SELECT home FROM contacts WHERE account = ?1 AND peer = ?2");
  s.bind(1, session->account).bind(2, id);
  return s.step() ? s.text(0) : std::string();
}

// Answers from the own store if it can. Otherwise it needs a home to ask: the one in the query,
// then the one noted for a contact, then `group_home`, and with none of these it asks the peers.
Response get_chain(Context& ctx, Request& request) {
  allow_query(request, {"home", "fresh"});
  const std::string id = id_param(request);
  std::string home = query_or_empty(request, "home");
  // Matters only when the request goes on to a peer; an account known here is read from the store
  // either way.
  const bool fresh = request.query.contains("fresh");
  if (fresh && request.query.at("fresh") != "1") bad_request("fresh must be 1 when given");

  Store& store = ctx.store();
  // An account that moved away is still served from here: the chain names its new home.
  if (store.account_known(id)) {
    json::JsonValue entries = json::JsonValue::array();
    for (const signed_::SignedRecord& entry : store.chain(id))
      entries.push(signed_::to_value(entry));
    json::JsonValue answer = json::JsonValue::object();
    answer.set("entries", std::move(entries));
    return json_response(answer);
  }
  // A peer asks from its own data only: it never forwards what a peer forwarded, so no two
  // servers can pass a look-up back and forth.
  if (request.forwarded) not_found("no-account", "no account " + id + " here");
  // Starts with "&" because it always follows the home parameter, as in "?home=hub.test&fresh=1".
  const std::string query = fresh ? "&fresh=1" : "";
  if (home.empty()) home = contact_home(ctx, request, id);
  if (home.empty()) home = ctx.store().group_home(id).value_or("");
  if (home.empty()) {
    // Someone nobody here has dealt with, such as a fellow member named in a Welcome: each
    // peer answers for its own accounts. Whatever comes back is the caller's to check.
    if (auto answer = ask_peers(ctx, "GET", "chain/" + id + "?home=" + query, nullptr)) {
      return std::move(answer->second);
    }
    not_found("no-account", "no account " + id + " here or at any peer");
  }
  // The store had no such account, so a home that names this server ends the search; forwarding
  // would only ask itself. The next check limits forwarding to known peers, as `home` may come
  // straight from the caller.
  if (home == ctx.config().name) not_found("no-account", "no account " + id + " here");
  if (!ctx.peers().knows(home)) not_found("unknown-server", "no server " + home);
  return ctx.peers().forward(home, "GET", "chain/" + id + "?home=" + home + query);
}

Response get_server(Context& ctx, Request& request) {
  allow_query(request, {});
  const std::string& name = request.params.at(0);
  if (name == ctx.config().name) return json_response(server_document(ctx));
  // A forwarded request is answered only about this server itself, so it can't travel on from peer
  // to peer.
  if (request.forwarded || !ctx.peers().knows(name)) {
    not_found("unknown-server", "no server " + name);
  }
  return json_response(ctx.peers().document(name));
}

Response get_resolve(Context& ctx, Request& request) {
  allow_query(request, {});
  const std::string& handle = request.params.at(0);
  // The old handle of an account that moved away resolves no longer.
  if (auto id = ctx.store().account_by_handle(handle); id && ctx.store().account_exists(*id)) {
    json::JsonValue answer = json::JsonValue::object();
    answer.set("id", *id);
    answer.set("home", ctx.config().name);
    return json_response(answer);
  }
  // A handle under a peer's domain is that peer's to answer.
  if (!request.forwarded) {
    // Handle names hold no dot, so the domain starts after the first one: "ann.hub.test" is asked
    // of "hub.test". The handle hasn't been checked here, which is why it is escaped for the path.
    const std::size_t dot = handle.find('.');
    if (dot != std::string::npos && ctx.peers().knows(handle.substr(dot + 1))) {
      return ctx.peers().forward(handle.substr(dot + 1), "GET",
                                 "resolve/" + api::percent_encode(handle));
    }
  }
  // Reached for a handle without a dot, one under an unknown domain, and any forwarded one that
  // isn't held here.
  not_found("no-account", "no account @" + handle);
}

}  // namespace

// The handlers keep a reference to `ctx`, so it must outlive the router. What matches "{}" reaches
// them as `params.at(0)`.
void add_account_routes(Router& router, Context& ctx) {
  router.add("POST", "register", [&ctx](Request& r) { return post_register(ctx, r); });
  router.add("POST", "auth/challenge", [&ctx](Request& r) { return post_challenge(ctx, r); });
  router.add("POST", "auth/session", [&ctx](Request& r) { return post_session(ctx, r); });
  router.add("GET", "chain/{}", [&ctx](Request& r) { return get_chain(ctx, r); });
  router.add("GET", "servers/{}", [&ctx](Request& r) { return get_server(ctx, r); });
  router.add("GET", "resolve/{}", [&ctx](Request& r) { return get_resolve(ctx, r); });
}

}  // namespace corvane::testserver
