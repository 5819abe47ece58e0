// Getting inbox items to the accounts they are for, wherever those accounts live, and asking
// peers about accounts this server doesn't have.
//
// An item for an account of this server goes into the inbox of each of its current devices
// (`deliver_item`). Items for other accounts are queued as `Outbound` and handed to the
// peers in one "peer/relay" request each; every peer takes those for its own accounts and
// says which it took. A request that came from a peer never calls a peer itself (peers.h),
// so such a handler returns its queue to the caller in its answer instead, and the caller
// relays it on.
//
// Main-loop thread only, inside the request's transaction; the loop goes on running while a
// peer call waits for its answer (peers.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "testserver/context.h"
#include "testserver/http.h"

namespace corvane::testserver {

struct Outbound {
  std::vector<std::string> to;  // accounts that aren't on this server
  json::JsonValue item;         // {"notice"} or {"delivery"}, without cursor
  std::string tried;            // a peer that already had its chance, or empty
};

// Delivers `item` to the local accounts of `to` and queues it in `out` for the others,
// marked as already tried by the peer `tried` (if any).
void deliver_or_queue(Context& context, const std::vector<std::string>& to,
                      const json::JsonValue& item, std::vector<Outbound>& out,
                      std::string_view tried = {});

// Hands the queue to the peers (each item skipping the peer that already tried it); answers
// the accounts that no peer took, sorted, each once. An unreachable peer takes nothing.
std::vector<std::string> relay_to_peers(Context& context, const std::vector<Outbound>& out);

// Puts a "delivery-failed" notice naming `to` into the inbox of the local `account`.
void notify_undelivered(Context& context, std::string_view account,
                        const std::vector<std::string>& to);

// The queue as the "relay" member of an answer to a peer, and read back from one (400 for a
// malformed one). `tried` becomes the peer that answered.
json::JsonValue outbound_json(const std::vector<Outbound>& out);
std::vector<Outbound> parse_outbound(const json::JsonValue& value, std::string_view tried);

// Forwards a request to each peer in turn; the first answer that isn't 404 is taken, with the
// name of the peer that gave it. None when every peer answers 404 or there is no peer. A peer
// that can't be reached is passed over.
std::optional<std::pair<std::string, Response>> ask_peers(Context& context, std::string_view method,
                                                          std::string_view path,
                                                          const json::JsonValue* body);

// Throws a peer's refusal as this server's own (its status, code, msg and other members);
// returns for a 2xx answer.
void pass_refusal(const Response& answer);

// A peer's answer as JSON: its refusal passed on, 502 `peer-unreachable` when a 2xx body
// isn't a JSON object.
json::JsonValue peer_answer(std::string_view peer, const Response& answer);

// 403 `peers-only` unless the request came from a listed peer.
void require_peer(const Request& request);

// Accounts named in a body: an array of `min` to `max` distinct identity IDs (400 otherwise).
std::vector<std::string> identity_list(const json::Array& value, std::string_view what,
                                       std::size_t min, std::size_t max);

}  // namespace corvane::testserver
