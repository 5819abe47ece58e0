/*
 * Gets inbox items to accounts that may live on another server. deliver_or_queue delivers to the
 * accounts held here and queues the rest as Outbound entries; relay_to_peers offers the queue to
 * the configured peers in turn, strikes off what each takes and returns the accounts nobody took,
 * in the form notify_undelivered expects. post_relay is the receiving end: it delivers what it can
 * and answers with the accounts taken, one list per item in request order, and the sender relies
 * on that order. The remaining helpers check ID lists and turn peers' answers into values or
 * errors.
 */
#include "testserver/relay.h"

#include <algorithm>
#include <set>

#include "core/identity/identity.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/peers.h"

namespace corvane::testserver {
namespace {

// More than any one send or notice can address.
constexpr std::size_t max_relayed = 4096;
constexpr std::size_t max_accounts = 1024;
// A relay hands on what a forwarded send couldn't deliver, so it is as large as a send.
constexpr std::size_t max_relay_body = 64u << 20;

// A group's delivery (a message, commit or Welcome), as opposed to a notice or a link bundle.
bool is_group_item(const json::JsonValue& item) {
  // A notice has no "delivery" member, so it comes out false here.
  const json::JsonValue* delivery = json::get(item, "delivery");
  return delivery && delivery->as_object() && json::get(*delivery, "group");
}

json::JsonValue text_array(const std::vector<std::string>& texts) {
  json::JsonValue a = json::JsonValue::array();
  for (const std::string& t : texts) a.push(t);
  return a;
}

// An inbox item as a peer hands it over: exactly one of "notice" and "delivery".
json::JsonValue read_item(const json::JsonValue& value, const std::string& where) {
  Fields fields(value, where);
  const json::JsonValue* notice = fields.optional_object("notice");
  const json::JsonValue* delivery = fields.optional_object("delivery");
  fields.done();
  // Equal means both are there or both are missing, and either is refused.
  if ((notice != nullptr) == (delivery != nullptr)) {
    bad_request(where + " must hold exactly one of notice and delivery");
  }
  return value;
}

Response post_relay(Context& ctx, Request& request) {
  require_peer(request);
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  // Called for its bounds alone: parse_outbound accepts an empty array, which a relay request may
  // not hold.
  fields.array("items", 1, max_relayed);
  fields.done();
  const std::vector<Outbound> items = parse_outbound(*json::get(body, "items"), "");

  json::JsonValue taken = json::JsonValue::array();
  for (const Outbound& o : items) {
    std::vector<std::string> here;
    std::vector<std::string> moved;
    for (const std::string& id : o.to) {
      // An ID that is neither here nor moved away goes in no list. Its absence from the answer
      // tells the sender to try elsewhere.
      if (ctx.store().account_exists(id)) {
        here.push_back(id);
      } else if (ctx.store().moved_home(id)) {
        moved.push_back(id);
      }
    }
    // Local delivery must finish before the IDs taken by new homes are appended to the same list,
    // or those accounts would be delivered to here as well.
    for (const std::string& id : here) deliver_item(ctx, id, o.item);
    // Once, to the new home, which has them as its own: it never hands them back.
    for (std::string& id : hand_to_new_homes(ctx, moved, o.item)) here.push_back(std::move(id));
    // Pushed even when empty, since the sender matches lists to items by position.
    taken.push(text_array(here));
  }
  json::JsonValue answer = json::JsonValue::object();
  answer.set("taken", std::move(taken));
  return json_response(answer);
}

}  // namespace

std::vector<std::string> identity_list(const json::Array& value, std::string_view what,
                                       std::size_t min, std::size_t max) {
  const json::Array* a = &value;
  if (a->size() < min || a->size() > max) {
    bad_request(std::string(what) + " must be an array of " + std::to_string(min) + " to " +
                std::to_string(max) + " identity IDs");
  }
  // The vector keeps the caller's order; the set serves only to find duplicates.
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const json::JsonValue& v : *a) {
    const std::string* id = v.as_text();
    if (!id || !identity::is_identity_id(*id))
      bad_request(std::string(what) + " holds a non-identity ID");
    if (!seen.insert(*id).second) bad_request(std::string(what) + " names " + *id + " twice");
    ids.push_back(*id);
  }
  return ids;
}

void deliver_or_queue(Context& ctx, const std::vector<std::string>& to, const json::JsonValue& item,
                      std::vector<Outbound>& out, std::string_view tried) {
  // The tried peer is recorded so that relay_to_peers passes it over. With a local a, a moved b
  // and an unknown c, a gets the item now, while b and c land in two entries, of which c's alone
  // carries the tried name.
  Outbound away{{}, item, std::string(tried)};
  // An account that moved away from here: every peer may be asked, its new home included.
  Outbound moved{{}, item, {}};
  for (const std::string& id : to) {
    if (ctx.store().account_exists(id)) {
      deliver_item(ctx, id, item);
    } else if (ctx.store().moved_home(id)) {
      moved.to.push_back(id);
    } else {
      away.to.push_back(id);
    }
  }
  // An entry without accounts must not be queued: the receiving parse_outbound wants at least one
  // ID and would refuse the whole request.
  if (!away.to.empty()) out.push_back(std::move(away));
  if (!moved.to.empty()) out.push_back(std::move(moved));
}

std::vector<std::string> relay_to_peers(Context& ctx, const std::vector<Outbound>& out) {
  // Runs parallel to out and shrinks as peers take accounts. If an entry starts with a, b and c
  // and the first peer takes b, the next is asked about a and c.
  std::vector<std::vector<std::string>> left;
  for (const Outbound& o : out) left.push_back(o.to);
  for (const auto& [peer, url] : ctx.config().peers) {
    json::JsonValue items = json::JsonValue::array();
    // Needed because skipped entries shift positions: if entry 0 is already empty, sent is {1, 2}
    // and the peer's first list belongs to entry 1.
    std::vector<std::size_t> sent;  // which queue entries this peer is asked about
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (left[i].empty() || out[i].tried == peer) continue;
      json::JsonValue entry = json::JsonValue::object();
      entry.set("to", text_array(left[i]));
      entry.set("item", out[i].item);
      items.push(std::move(entry));
      sent.push_back(i);
    }
    if (sent.empty()) continue;
    json::JsonValue body = json::JsonValue::object();
    body.set("items", std::move(items));
    try {
      const json::JsonValue answer =
          peer_answer(peer, ctx.peers().forward(peer, "POST", "peer/relay", &body));
      const json::Array& taken = json::get_array(answer, "taken");
      // Both bounds matter, as the peer sets the length of its answer. Missing lists leave their
      // accounts untaken, and surplus ones are ignored.
      for (std::size_t k = 0; k < sent.size() && k < taken.size(); ++k) {
        const json::Array* ids = taken[k].as_array();
        if (!ids) continue;
        std::vector<std::string>& rest = left[sent[k]];
        const bool of_group = is_group_item(out[sent[k]].item);
        for (const json::JsonValue& id : *ids) {
          const std::string* t = id.as_text();
          // Only an account it was asked about: a peer can't name homes for anyone else.
          if (!t || std::find(rest.begin(), rest.end(), *t) == rest.end()) continue;
          // With the ID gone from rest, a repeat of it in the same answer is passed over and later
          // peers aren't asked about it. This stands even if a later step fails.
          std::erase(rest, *t);
          if (of_group) ctx.store().note_group_home(*t, peer);
        }
      }
    } catch (const HttpError&) {
      // An unreachable or confused peer took nothing; the sender hears of what's left.
    } catch (const Error&) {
    }
  }
  // The set merges the entries, so an account missed for two items is named once.
  std::set<std::string> missed;
  for (const auto& rest : left) missed.insert(rest.begin(), rest.end());
  return {missed.begin(), missed.end()};
}

void notify_undelivered(Context& ctx, std::string_view account,
                        const std::vector<std::string>& to) {
  if (to.empty()) return;
  json::JsonValue notice = json::JsonValue::object();
  notice.set("t", "delivery-failed");
  notice.set("to", text_array(to));
  json::JsonValue item = json::JsonValue::object();
  // Wrapped as a "notice" without a "delivery", the same form read_item asks of relayed items.
  item.set("notice", std::move(notice));
  deliver_item(ctx, account, item);
}

// The tried peer isn't written out, so whoever reads this back with parse_outbound has to supply
// it again.
json::JsonValue outbound_json(const std::vector<Outbound>& out) {
  json::JsonValue items = json::JsonValue::array();
  for (const Outbound& o : out) {
    json::JsonValue entry = json::JsonValue::object();
    entry.set("to", text_array(o.to));
    entry.set("item", o.item);
    items.push(std::move(entry));
  }
  return items;
}

std::vector<Outbound> parse_outbound(const json::JsonValue& value, std::string_view tried) {
  const json::Array* entries = value.as_array();
  // An empty array passes and gives an empty queue.
  if (!entries || entries->size() > max_relayed) bad_request("relayed items must be an array");
  std::vector<Outbound> out;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    // Counted from one in messages: the entry at index 0 is "relayed item 1".
    const std::string where = "relayed item " + std::to_string(i + 1);
    Fields fields((*entries)[i], where);
    Outbound o;
    o.to = identity_list(fields.array("to", 1, max_accounts), where + " to", 1, max_accounts);
    o.item = read_item(fields.object("item"), where + " item");
    o.tried = std::string(tried);
    fields.done();
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<std::pair<std::string, Response>> ask_peers(Context& ctx, std::string_view method,
                                                          std::string_view path,
                                                          const json::JsonValue* body) {
  for (const auto& [peer, url] : ctx.config().peers) {
    try {
      Response answer = ctx.peers().forward(peer, method, path, body);
      // The first answer other than 404 ends the search, a refusal such as 403 or 500 included,
      // and it is the caller who has to look at the status. Peers that said 404 or couldn't be
      // reached together lead to nullopt.
      if (answer.status != 404) return std::make_pair(peer, std::move(answer));
    } catch (const HttpError&) {
      // Unreachable: the account may still be on another peer.
    }
  }
  return std::nullopt;
}

void pass_refusal(const Response& answer) {
  if (answer.status >= 200 && answer.status < 300) return;
  json::JsonValue body;
  try {
    body = json::parse(std::span<const std::uint8_t>(answer.body));
  } catch (const Error&) {
    // A refusal without readable JSON still goes on with its status, under the code "unknown" and
    // an empty message.
    body = json::JsonValue::object();
  }
  std::string code = "unknown";
  std::string msg;
  json::Object extra;
  if (const json::Object* members = body.as_object()) {
    for (const auto& [name, value] : *members) {
      if (name == "error" && value.as_text()) {
        code = *value.as_text();
      } else if (name == "msg" && value.as_text()) {
        msg = *value.as_text();
      } else if (name != "error" && name != "msg") {
        // Other members travel along, so a 409 with "error", "msg" and "held" keeps "held" in the
        // new error. An "error" or "msg" that isn't text is dropped.
        extra.emplace_back(name, value);
      }
    }
  }
  throw HttpError(answer.status, std::move(code), std::move(msg), std::move(extra));
}

json::JsonValue peer_answer(std::string_view peer, const Response& answer) {
  // Outside the try, so a peer's refusal keeps its own status and isn't turned into the 502 below.
  pass_refusal(answer);
  try {
    json::JsonValue value = json::parse(std::span<const std::uint8_t>(answer.body));
    // Valid JSON that isn't an object, such as an array, falls through to the same 502 as a body
    // that doesn't parse.
    if (value.as_object()) return value;
  } catch (const Error&) {
  }
  throw HttpError(502, "peer-unreachable",
                  "peer " + std::string(peer) + " gave an answer that isn't a JSON object");
}

void require_peer(const Request& request) {
  if (!request.forwarded) {
    throw HttpError(403, "peers-only", "only a listed peer instance may call this");
  }
}

void add_peer_routes(Router& router, Context& ctx) {
  router.add(
      "POST", "peer/relay", [&ctx](Request& r) { return post_relay(ctx, r); }, max_relay_body);
}

}  // namespace corvane::testserver
