#include "core/client/inbox.h"
#include "core/client/after_sync.h"
#include "core/client/store/store.h"
#include "core/client/sync/items.h"

namespace corvane::client {

namespace {

// More items than any honest server puts in one inbox answer (corvane-testserver sends at
// most 256); a bigger batch is refused before anything in it is handled.
constexpr std::size_t max_inbox_batch = 1024;

// The end of every pass: housekeeping, the queued events, one save.
std::vector<ClientEvent> finish_pass(Client& client, std::vector<ClientEvent> events) {
  after_sync(client, events);
  client.drain_events(events);
  store::save_profile(client);
  return events;
}

void acknowledge(Client& client, const std::string& cursor) {
  json::JsonValue ack = json::JsonValue::object();
  ack.set("upto", cursor);
  client.api.request("POST", "inbox/ack", ack);
}

}  // namespace

std::vector<ClientEvent> sync_inbox(Client& client, bool poll) {
  if (!poll) return finish_pass(client, {});
  // A batch saved by an earlier pass whose acknowledgement failed: acknowledged first, so the
  // server doesn't hand it out again and its items raise nothing twice.
  if (client.unacked) {
    try {
      acknowledge(client, *client.unacked);
    } catch (const Error& e) {
      // A server that refuses the cursor outright won't take it later either.
      const api::ApiError* refusal = e.api_error();
      if (!refusal || refusal->status < 400 || refusal->status >= 500) throw;
    }
    client.unacked.reset();
  }
  const json::JsonValue answer = client.api.request("GET", "inbox");
  if (const json::JsonValue* gap = json::get(answer, "gap");
      gap && gap->as_bool() && *gap->as_bool())
    client.inbox_gap = true;
  const json::Array& items = json::get_array(answer, "items");
  if (items.size() > max_inbox_batch)
    throw Error::composed(
        fill("the server sent {} inbox items at once, more than the {} a pass takes",
             {std::to_string(items.size()), std::to_string(max_inbox_batch)}));
  std::vector<ClientEvent> events = finish_pass(client, sync::handle_items(client, items));
  // Only now that their effects are on disk may the server forget the items.
  if (auto cursor = sync::last_cursor(items)) {
    try {
      acknowledge(client, *cursor);
    } catch (const Error&) {
      // The batch is saved: its events wait in the queue for the next pass, which
      // acknowledges it before anything else.
      client.unacked = *cursor;
      client.events.insert(client.events.begin(), std::make_move_iterator(events.begin()),
                           std::make_move_iterator(events.end()));
      throw;
    }
  }
  return events;
}

PushedResult process_pushed_items(Client& client, const json::Array& items) {
  PushedResult result{finish_pass(client, sync::handle_items(client, items)),
                      sync::last_cursor(items)};
  return result;
}

StreamAddress stream_url(Client& client) {
  const std::string base = client.api.base();
  std::string url;
  if (base.starts_with("https://"))
    url = "wss://" + base.substr(8) + "stream";
  else if (base.starts_with("http://"))
    url = "ws://" + base.substr(7) + "stream";
  else
    throw Error::literal("the client API isn't http(s)");
  if (!client.api.token()) throw Error::literal("not signed in");
  return {url, *client.api.token()};
}

}  // namespace corvane::client
