/*
 * Runs a sync pass over inbox items, whether fetched here or pushed by the server, and builds the
 * address of the push stream. Both kinds of pass end in finish_pass, which saves the profile
 * before a cursor is acknowledged or handed back. A crash in between means items come again, not
 * that they are lost.
 */
#include "core/client/store.h"
#include "core/client/sync.h"

namespace corvane::client {

namespace {

// The end of every pass: housekeeping, the queued events, one save.
std::vector<ClientEvent> finish_pass(Client& client, std::vector<ClientEvent> events) {
  after_sync(client, events);
  client.drain_events(events);
  store::save_profile(client);
  return events;
}

}  // namespace

std::vector<ClientEvent> sync_inbox(Client& client, bool poll) {
  // Without polling the pass still does its housekeeping and saves, but contacts no inbox.
  if (!poll) return finish_pass(client, {});
  const json::JsonValue answer = client.api.request("GET", "inbox");
  if (const json::JsonValue* gap = json::get(answer, "gap");
      gap && gap->as_bool() && *gap->as_bool())
    client.inbox_gap = true;
  const json::Array& items = json::get_array(answer, "items");
  std::vector<ClientEvent> events = finish_pass(client, sync::handle_items(client, items));
  // Only now that their effects are on disk may the server forget the items.
  if (auto cursor = sync::last_cursor(items)) {
    json::JsonValue ack = json::JsonValue::object();
    ack.set("upto", *cursor);
    client.api.request("POST", "inbox/ack", ack);
  }
  return events;
}

PushedResult process_pushed_items(Client& client, const json::Array& items) {
  // Nothing is acknowledged here: the cursor goes back to the caller, after the save.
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
