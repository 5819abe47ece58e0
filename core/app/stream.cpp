#include "core/app/stream.h"

#include "core/app/args.h"
#include "core/client/after_sync.h"
#include "core/client/store/store.h"
#include "core/client/sync/items.h"

namespace corvane::app {

PushedItems apply_stream_items(client::Client& client, const Json& items) {
  static const Json none = Json::array();
  PushedItems out;
  for (const Json& element : items.is_array() ? items : none) {
    // Read from the page's own JSON, so that an element the strict reader refuses is passed
    // over by the acknowledgement too, rather than coming back on every connection.
    if (const Json* cursor = member(element, "cursor"); cursor && cursor->is_string())
      out.ack = cursor->get<std::string>();
    try {
      client::sync::handle_item(client, ui_to_core_json(element), out.events);
    } catch (const Error& e) {
      out.events.push_back(client::event::Note{fill("skipped an item: {}", {e.message()})});
    }
  }
  client::after_sync(client, out.events);
  client.drain_events(out.events);
  client::store::save_profile(client);
  return out;
}

}  // namespace corvane::app
