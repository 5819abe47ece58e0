#include "core/app/stream.h"

#include "core/app/args.h"
#include "core/client/after_sync.h"
#include "core/client/store/store.h"
#include "core/client/sync/items.h"

namespace corvane::app {

PushedItems apply_stream_items(client::Client& client, const Json& items) {
  PushedItems out;
  // Set by the first item that fails: from there on no cursor may be acknowledged.
  bool held = false;
  for (const Json& element : items.is_array() ? items : Json::array()) {
    try {
      const json::JsonValue item = ui_to_core_json(element);
      client::sync::handle_item(client, item, out.events);
      if (held) continue;
      if (const json::JsonValue* cursor = json::get(item, "cursor"); cursor && cursor->as_text())
        out.ack = *cursor->as_text();
    } catch (const Error& e) {
      out.events.push_back(client::event::Note{fill("skipped an item: {}", {e.message()})});
      held = true;
    }
  }
  client::after_sync(client, out.events);
  client.drain_events(out.events);
  client::store::save_profile(client);
  return out;
}

}  // namespace corvane::app
