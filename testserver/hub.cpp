// The hub: groups this server orders, the `send` endpoint that relays their messages and takes
// their commits, and the catch-up of commits a device missed.
//
// A commit is taken only as the group's next step: its signed commit request must name the
// group's current epoch and verify under that epoch's key. The group then moves on with the
// request's `next` key, and the commit goes out with this server's receipt:
//
//   epoch E, key K_E --commit(request signed by K_E, next = K_E+1)--> epoch E+1, key K_E+1
//
// Deliveries for a group hubbed elsewhere (`hub`) are forwarded to that peer, which answers
// the results and hands back what it couldn't deliver itself.

#include <algorithm>
#include <map>

#include "core/api/api.h"
#include "core/identity/identity.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/peers.h"
#include "testserver/relay.h"

namespace corvane::testserver {
namespace {

constexpr std::size_t max_deliveries = 64;
constexpr std::size_t max_recipients = 250;
constexpr std::size_t max_welcomes = 8;
constexpr std::size_t max_message = 4u << 20;
constexpr std::size_t catch_up_batch = 256;
// A send carries deliveries of up to 4 MiB each in base64url: as much as the client's own
// transport takes in one body.
constexpr std::size_t max_send_body = 64u << 20;

struct Welcome {
  Bytes id;
  std::vector<std::string> to;
  Bytes data;
};

struct Delivery {
  json::JsonValue raw;  // as posted, for forwarding
  Bytes id;
  std::string kind;  // "mls" or "link"
  std::vector<std::string> to;
  Bytes data;
  Bytes group;
  std::uint64_t epoch = 0;
  std::string mls;  // "app", "proposal" or "commit"
  std::optional<signed_::SignedRecord> commit;
  Bytes next;  // the commit request's key of the epoch the commit starts
  std::vector<Welcome> welcomes;
  std::string hub;  // empty or this server's name: hubbed here
};

// What became of one delivery.
struct Outcome {
  bool sent = false;
  std::uint16_t status = 200;  // of a refusal
  std::string code;
  std::string msg;
};

Outcome taken() {
  Outcome o;
  o.sent = true;
  return o;
}

Outcome refused(std::uint16_t status, std::string code, std::string msg) {
  return Outcome{false, status, std::move(code), std::move(msg)};
}

json::JsonValue outcome_json(const Outcome& o) {
  json::JsonValue v = json::JsonValue::object();
  if (o.sent) {
    v.set("status", "sent");
  } else {
    v.set("status", "rejected");
    v.set("error", o.code);
    v.set("msg", o.msg);
  }
  return v;
}

struct HubGroup {
  std::uint64_t epoch = 0;
  Bytes key;
  std::uint64_t trimmed_below = 0;
};

std::optional<HubGroup> load_group(Db& db, std::span<const std::uint8_t> id) {
  Statement s = db.prepare("SELECT epoch, epoch_key, trimmed_below FROM hub_groups WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return HubGroup{static_cast<std::uint64_t>(s.integer(0)), s.blob(1),
                  static_cast<std::uint64_t>(s.integer(2))};
}

void add_member(Db& db, std::span<const std::uint8_t> group, std::string_view account) {
  db.prepare("INSERT OR IGNORE INTO group_members (grp, account) VALUES (?1, ?2)")
      .bind(1, group)
      .bind(2, account)
      .run();
}

// A group's commits are read by its members only: the accounts that created or registered it
// here, and those the hub relayed one of its commits or Welcomes to (a device that joins by a
// Welcome needn't register). A hub elsewhere is asked with the member named, as only the hub
// knows its groups' members.
void need_member(Db& db, std::span<const std::uint8_t> group, std::string_view account) {
  Statement s = db.prepare("SELECT 1 FROM group_members WHERE grp = ?1 AND account = ?2");
  s.bind(1, group).bind(2, account);
  if (!s.step()) {
    throw HttpError(403, "not-a-member", "only the group's members may read its commits");
  }
}

Bytes digest_bytes(std::span<const std::uint8_t> data) {
  const identity::Digest d = identity::sha256(data);
  return Bytes(d.begin(), d.end());
}

// The commit request must describe this very commit; its signature is checked against the
// group's key when the delivery is taken.
void read_commit_request(Delivery& d, const std::string& where) {
  const signed_::SignedRecord& record = *d.commit;
  const std::string what = where + " commit";
  if (record.t != "commit-request") {
    throw HttpError(400, "bad-record", what + " must be a commit-request record");
  }
  if (!record.k) throw HttpError(400, "bad-record", what + " must name its signer by k");
  json::JsonValue body = record_body(record, what);
  Fields fields(body, what + " body");
  const Bytes group = fields.bytes("group", 32);
  const std::uint64_t epoch = fields.uint("epoch");
  const Bytes hash = fields.bytes("hash", 32);
  d.next = fields.bytes("next", 32);
  fields.done();
  if (group != d.group || epoch != d.epoch) {
    throw HttpError(400, "bad-commit", what + " names another group or epoch than the delivery");
  }
  if (hash != digest_bytes(d.data)) {
    throw HttpError(400, "bad-commit", what + " hashes other data than the delivery carries");
  }
}

Delivery read_delivery(const json::JsonValue& value, std::size_t index) {
  const std::string where = "delivery " + std::to_string(index + 1);
  Fields fields(value, where);
  Delivery d;
  d.raw = value;
  d.id = fields.bytes("id", 16);
  d.kind = fields.text("kind", 1, 16);
  d.to = identity_list(fields.array("to", 1, max_recipients), fields.name("to"), 1, max_recipients);
  d.data = fields.bytes_between("data", 1, max_message);
  if (d.kind == "link") {
    fields.done();
    return d;
  }
  if (d.kind != "mls") bad_request(fields.name("kind") + " must be \"mls\" or \"link\"");
  d.group = fields.bytes("group", 32);
  d.epoch = fields.uint("epoch");
  d.mls = fields.text("mls", 1, 16);
  if (d.mls != "app" && d.mls != "proposal" && d.mls != "commit") {
    bad_request(fields.name("mls") + " must be \"app\", \"proposal\" or \"commit\"");
  }
  if (std::optional<bool> ephemeral = fields.optional_boolean("ephemeral")) {
    if (!*ephemeral || d.mls != "app") {
      bad_request(fields.name("ephemeral") + " is only ever true, on an application message");
    }
  }
  if (std::optional<std::string> hub = fields.optional_text("hub", 1, 253)) d.hub = *hub;
  if (d.mls == "commit") {
    d.commit = fields.record("commit");
    read_commit_request(d, where);
    if (const json::Array* welcomes = fields.optional_array("welcomes", 1, max_welcomes)) {
      for (std::size_t i = 0; i < welcomes->size(); ++i) {
        Fields w((*welcomes)[i], where + " welcome " + std::to_string(i + 1));
        Welcome welcome;
        welcome.id = w.bytes("id", 16);
        welcome.to =
            identity_list(w.array("to", 1, max_recipients), w.name("to"), 1, max_recipients);
        welcome.data = w.bytes_between("data", 1, max_message);
        w.done();
        d.welcomes.push_back(std::move(welcome));
      }
    }
  }
  fields.done();
  return d;
}

// The delivery object of an inbox item; `from` is always the sending session's account.
json::JsonValue relayed(const std::string& from, const Delivery& d, std::string_view mls,
                        std::span<const std::uint8_t> id, std::span<const std::uint8_t> data) {
  json::JsonValue delivery = json::JsonValue::object();
  delivery.set("from", from);
  delivery.set("data", json::JsonValue::bytes(data));
  delivery.set("id", json::base64url(id));
  if (d.kind == "link") {
    delivery.set("kind", "link");
  } else {
    delivery.set("kind", "mls");
    delivery.set("mls", mls);
    delivery.set("group", json::JsonValue::bytes(d.group));
    if (mls != "welcome") delivery.set("epoch", static_cast<std::int64_t>(d.epoch));
  }
  return delivery;
}

json::JsonValue item_of(json::JsonValue delivery) {
  json::JsonValue item = json::JsonValue::object();
  item.set("delivery", std::move(delivery));
  return item;
}

Outcome take_commit(Context& ctx, const std::string& from, const Delivery& d, const HubGroup& g,
                    std::vector<Outbound>& out) {
  if (d.epoch != g.epoch) {
    return refused(
        409, "stale-epoch",
        "the group is at epoch " + std::to_string(g.epoch) + ", not " + std::to_string(d.epoch));
  }
  if (g.epoch >= static_cast<std::uint64_t>(json::max_int)) {
    return refused(409, "stale-epoch", "the group has no epochs left");
  }
  try {
    signed_::verify(*d.commit, "commit-request", g.key);
  } catch (const Error& e) {
    return refused(403, "wrong-epoch-key",
                   "the commit request isn't signed with the epoch's key: " + e.message());
  }
  const Bytes hash = digest_bytes(d.data);
  json::JsonValue body = json::JsonValue::object();
  body.set("hub", ctx.config().name);
  body.set("group", json::JsonValue::bytes(d.group));
  body.set("epoch", static_cast<std::int64_t>(d.epoch));
  body.set("hash", json::JsonValue::bytes(hash));
  body.set("ts", static_cast<std::int64_t>(ctx.clock().now()));
  const signed_::SignedRecord receipt = ctx.key().sign("commit-receipt", body);

  Db& db = ctx.db();
  db.prepare("INSERT INTO hub_commits (grp, epoch, data, receipt) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, d.group)
      .bind(2, static_cast<std::int64_t>(d.epoch))
      .bind(3, d.data)
      .bind(4, signed_::to_text(receipt))
      .run();
  db.prepare("UPDATE hub_groups SET epoch = ?2, epoch_key = ?3 WHERE id = ?1")
      .bind(1, d.group)
      .bind(2, static_cast<std::int64_t>(d.epoch + 1))
      .bind(3, d.next)
      .run();

  add_member(db, d.group, from);
  for (const std::string& member : d.to) add_member(db, d.group, member);
  for (const Welcome& w : d.welcomes) {
    for (const std::string& member : w.to) add_member(db, d.group, member);
  }

  json::JsonValue commit = relayed(from, d, "commit", d.id, d.data);
  commit.set("receipt", signed_::to_value(receipt));
  deliver_or_queue(ctx, d.to, item_of(std::move(commit)), out);
  for (const Welcome& w : d.welcomes) {
    deliver_or_queue(ctx, w.to, item_of(relayed(from, d, "welcome", w.id, w.data)), out);
  }
  return taken();
}

// A delivery for a group this server hubs, or a link bundle.
Outcome take_here(Context& ctx, const std::string& from, const Delivery& d,
                  std::vector<Outbound>& out) {
  if (d.kind == "link") {
    deliver_or_queue(ctx, d.to, item_of(relayed(from, d, "", d.id, d.data)), out);
    return taken();
  }
  const std::optional<HubGroup> g = load_group(ctx.db(), d.group);
  if (!g) return refused(404, "no-group", "this server hubs no such group");
  if (d.mls == "commit") return take_commit(ctx, from, d, *g, out);
  // A commit got here first: members it added can't read a message of the epoch it ended, so
  // the sender is told to catch up and send it again.
  if (d.mls == "app" && d.epoch < g->epoch) {
    return refused(
        409, "stale-epoch",
        "the group is at epoch " + std::to_string(g->epoch) + ", not " + std::to_string(d.epoch));
  }
  deliver_or_queue(ctx, d.to, item_of(relayed(from, d, d.mls, d.id, d.data)), out);
  return taken();
}

// Forwards the deliveries `indexes` to the hub `peer`; fills their outcomes and queues what
// the hub couldn't deliver.
void take_at_peer(Context& ctx, const std::string& from, const std::string& peer,
                  const std::vector<Delivery>& all, const std::vector<std::size_t>& indexes,
                  std::vector<Outcome>& outcomes, std::vector<Outbound>& out) {
  json::JsonValue deliveries = json::JsonValue::array();
  for (std::size_t i : indexes) deliveries.push(all[i].raw);
  json::JsonValue body = json::JsonValue::object();
  body.set("deliveries", std::move(deliveries));
  body.set("from", from);
  auto fail_all = [&](std::uint16_t status, const std::string& code, const std::string& msg) {
    for (std::size_t i : indexes) outcomes[i] = refused(status, code, msg);
  };
  Response answer;
  try {
    answer = ctx.peers().forward(peer, "POST", "send", &body);
  } catch (const HttpError& e) {
    fail_all(e.status(), e.code(), e.msg());
    return;
  }
  json::JsonValue reply;
  try {
    reply = json::parse(std::span<const std::uint8_t>(answer.body));
  } catch (const Error&) {
    reply = json::JsonValue::object();
  }
  const bool ok = answer.status >= 200 && answer.status < 300;
  const json::JsonValue* results = reply.as_object() ? json::get(reply, "results") : nullptr;
  const json::Array* list = results ? results->as_array() : nullptr;
  if (!list || list->size() != indexes.size()) {
    const json::JsonValue* code = reply.as_object() ? json::get(reply, "error") : nullptr;
    fail_all(ok ? 502 : answer.status,
             code && code->as_text() ? *code->as_text() : std::string("peer-unreachable"),
             "the hub " + peer + " gave no result for each delivery");
    return;
  }
  for (std::size_t k = 0; k < indexes.size(); ++k) {
    const json::JsonValue& r = (*list)[k];
    const json::JsonValue* status = r.as_object() ? json::get(r, "status") : nullptr;
    if (ok && status && status->as_text() && *status->as_text() == "sent") {
      outcomes[indexes[k]] = taken();
      continue;
    }
    const json::JsonValue* code = r.as_object() ? json::get(r, "error") : nullptr;
    const json::JsonValue* msg = r.as_object() ? json::get(r, "msg") : nullptr;
    outcomes[indexes[k]] =
        refused(ok ? 400 : answer.status,
                code && code->as_text() ? *code->as_text() : std::string("unknown"),
                msg && msg->as_text() ? *msg->as_text() : std::string());
  }
  const json::JsonValue* relay = ok ? json::get(reply, "relay") : nullptr;
  if (!relay) return;
  std::vector<Outbound> handed;
  try {
    handed = parse_outbound(*relay, peer);
  } catch (const HttpError&) {
    // The hub took the deliveries; what it couldn't pass on is lost with its bad answer.
    return;
  }
  for (const Outbound& o : handed) deliver_or_queue(ctx, o.to, o.item, out, peer);
}

// POST send. A peer forwards deliveries for the groups this server hubs with the sender in
// `from`; it gets back the items for accounts that aren't here in `relay`.
Response post_send(Context& ctx, Request& request) {
  std::string from;
  if (!request.forwarded) from = ctx.session(request).account;
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const json::Array& list = fields.array("deliveries", 1, max_deliveries);
  if (request.forwarded) {
    from = fields.text("from", 1, 64);
    if (!identity::is_identity_id(from)) bad_request("\"from\" must be an identity ID");
  }
  fields.done();
  // A member on the forwarding peer: where its chain is asked for by the others.
  if (request.forwarded && !ctx.store().account_exists(from)) {
    ctx.store().note_group_home(from, request.peer);
  }
  std::vector<Delivery> deliveries;
  for (std::size_t i = 0; i < list.size(); ++i) deliveries.push_back(read_delivery(list[i], i));

  const std::string& own = ctx.config().name;
  std::vector<Outcome> outcomes(deliveries.size());
  std::vector<Outbound> out;
  std::map<std::string, std::vector<std::size_t>> elsewhere;  // hub -> deliveries
  std::vector<std::size_t> unplaced;  // a group's message that names no hub, hubbed elsewhere
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    const Delivery& d = deliveries[i];
    if (ctx.switches().take_stale_epoch()) {
      outcomes[i] = refused(409, "stale-epoch", "refused by the stale-epoch test switch");
    } else if (d.hub.empty() && d.kind != "link" && !request.forwarded &&
               !load_group(ctx.db(), d.group) && !ctx.config().peers.empty()) {
      unplaced.push_back(i);
    } else if (d.hub.empty() || d.hub == own) {
      outcomes[i] = take_here(ctx, from, d, out);
    } else if (request.forwarded) {
      outcomes[i] = refused(404, "no-group", "this server isn't the hub " + d.hub);
    } else if (!ctx.peers().knows(d.hub)) {
      outcomes[i] = refused(404, "unknown-server", "no server " + d.hub);
    } else {
      elsewhere[d.hub].push_back(i);
    }
  }
  for (const auto& [peer, indexes] : elsewhere) {
    take_at_peer(ctx, from, peer, deliveries, indexes, outcomes, out);
  }
  // Members send their messages without naming the hub; the peer that hubs the group takes
  // them, the others answer that they hub no such group.
  for (std::size_t i : unplaced) {
    outcomes[i] = refused(404, "no-group", "no server here hubs that group");
    for (const auto& [peer, url] : ctx.config().peers) {
      take_at_peer(ctx, from, peer, deliveries, {i}, outcomes, out);
      if (outcomes[i].sent || outcomes[i].code != "no-group") break;
    }
  }

  json::JsonValue results = json::JsonValue::array();
  for (const Outcome& o : outcomes) results.push(outcome_json(o));
  // A send of which nothing was taken is refused as a whole, so it leaves no trace.
  if (std::none_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.sent; })) {
    const Outcome& first = outcomes.front();
    json::Object extra;
    extra.emplace_back("results", std::move(results));
    throw HttpError(first.status, first.code, first.msg, std::move(extra));
  }
  json::JsonValue answer = json::JsonValue::object();
  answer.set("results", std::move(results));
  if (request.forwarded) {
    if (!out.empty()) answer.set("relay", outbound_json(out));
  } else {
    notify_undelivered(ctx, from, relay_to_peers(ctx, out));
  }
  return json_response(answer);
}

Response post_create(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const Bytes group = fields.bytes("group", 32);
  const std::string kind = fields.text("kind", 1, 16);
  const Bytes key = fields.bytes("epoch-key", 32);
  const std::uint64_t epoch = fields.optional_uint("epoch", json::max_int - 1).value_or(0);
  fields.done();
  if (kind != "direct" && kind != "group") {
    bad_request("\"kind\" must be \"direct\" or \"group\"");
  }
  if (load_group(ctx.db(), group)) {
    throw HttpError(409, "group-exists", "this server hubs a group with that ID already");
  }
  // A group that moves here starts at its epoch; the history before it isn't here.
  ctx.db()
      .prepare(
          "INSERT INTO hub_groups (id, kind, epoch, epoch_key, trimmed_below, created, creator) "
          "VALUES (?1, ?2, ?3, ?4, ?3, ?5, ?6)")
      .bind(1, group)
      .bind(2, kind)
      .bind(3, static_cast<std::int64_t>(epoch))
      .bind(4, key)
      .bind(5, static_cast<std::int64_t>(ctx.clock().now()))
      .bind(6, session.account)
      .run();
  add_member(ctx.db(), group, session.account);
  return json_response(json::JsonValue::object());
}

Bytes read_group(const Request& request) {
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  Bytes group = fields.bytes("group", 32);
  fields.done();
  return group;
}

Response post_register(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  const Bytes group = read_group(request);
  add_member(ctx.db(), group, session.account);
  return json_response(json::JsonValue::object());
}

Response post_unregister(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  const Bytes group = read_group(request);
  ctx.db()
      .prepare("DELETE FROM group_members WHERE grp = ?1 AND account = ?2")
      .bind(1, group)
      .bind(2, session.account)
      .run();
  if (ctx.db().changes() == 0) not_found("not-registered", "this account isn't in that group");
  // A hubbed group that never took a commit was only a registration (a withdrawn move, a
  // failed creation): when its creator or the last account in it leaves, it goes, so the ID
  // can be used again. Other accounts here may be members of the group at its old hub.
  ctx.db()
      .prepare(
          "DELETE FROM hub_groups WHERE id = ?1 "
          "AND (creator = ?2 OR NOT EXISTS (SELECT 1 FROM group_members WHERE grp = ?1)) "
          "AND NOT EXISTS (SELECT 1 FROM hub_commits WHERE grp = ?1)")
      .bind(1, group)
      .bind(2, session.account)
      .run();
  return json_response(json::JsonValue::object());
}

// "after" is the epoch before the first commit wanted: -1 asks from the very start.
std::int64_t parse_after(const Request& request) {
  auto found = request.query.find("after");
  if (found == request.query.end()) bad_request("missing parameter \"after\"");
  const std::string& text = found->second;
  if (text == "-1") return -1;
  const std::optional<std::int64_t> n = parse_cursor(text);
  if (!n) bad_request("\"after\" must be an epoch in decimal");
  return *n;
}

Response get_commits(Context& ctx, Request& request) {
  // The account asking: the session's, or the one a peer asks for.
  std::string member;
  if (request.forwarded) {
    allow_query(request, {"after", "hub", "member"});
    auto named = request.query.find("member");
    if (named == request.query.end() || !identity::is_identity_id(named->second)) {
      bad_request("a forwarded catch-up names its member as an identity ID");
    }
    member = named->second;
  } else {
    member = ctx.session(request).account;
    allow_query(request, {"after", "hub"});
  }
  const std::optional<Bytes> group = json::try_base64url(request.params.at(0));
  if (!group || group->size() != 32) bad_request("the group ID must be 32 bytes in base64url");
  const std::int64_t after = parse_after(request);
  auto hub = request.query.find("hub");
  if (hub != request.query.end() && hub->second != ctx.config().name && !request.forwarded) {
    if (!ctx.peers().knows(hub->second)) not_found("unknown-server", "no server " + hub->second);
    return ctx.peers().forward(
        hub->second, "GET",
        "groups/" + request.params.at(0) + "/commits?after=" + std::to_string(after) +
            "&hub=" + api::percent_encode(hub->second) + "&member=" + api::percent_encode(member));
  }
  const std::optional<HubGroup> g = load_group(ctx.db(), *group);
  if (!g) not_found("no-group", "this server hubs no such group");
  need_member(ctx.db(), *group, member);
  if (request.forwarded && !ctx.store().account_exists(member)) {
    ctx.store().note_group_home(member, request.peer);
  }
  if (after + 1 < static_cast<std::int64_t>(g->trimmed_below)) {
    throw HttpError(
        410, "gone",
        "commits before epoch " + std::to_string(g->trimmed_below) + " are no longer kept");
  }
  Statement s = ctx.db().prepare(
      "SELECT epoch, data, receipt FROM hub_commits WHERE grp = ?1 AND epoch > ?2 "
      "ORDER BY epoch LIMIT ?3");
  s.bind(1, *group).bind(2, after).bind(3, static_cast<std::int64_t>(catch_up_batch));
  json::JsonValue items = json::JsonValue::array();
  while (s.step()) {
    json::JsonValue item = json::JsonValue::object();
    item.set("epoch", s.integer(0));
    item.set("data", json::JsonValue::bytes(s.blob(1)));
    item.set("receipt", signed_::to_value(signed_::parse_text(s.text(2))));
    items.push(std::move(item));
  }
  json::JsonValue answer = json::JsonValue::object();
  answer.set("items", std::move(items));
  return json_response(answer);
}

}  // namespace

void add_hub_routes(Router& router, Context& ctx) {
  router.add("POST", "groups/create", [&ctx](Request& r) { return post_create(ctx, r); });
  router.add("POST", "groups/register", [&ctx](Request& r) { return post_register(ctx, r); });
  router.add("POST", "groups/unregister", [&ctx](Request& r) { return post_unregister(ctx, r); });
  router.add(
      "POST", "send", [&ctx](Request& r) { return post_send(ctx, r); }, max_send_body);
  router.add("GET", "groups/{}/commits", [&ctx](Request& r) { return get_commits(ctx, r); });
}

}  // namespace corvane::testserver
