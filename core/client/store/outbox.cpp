/*
 * Turns the queue of outgoing deliveries into a JSON array and back, keeping its order. The reader
 * checks each element by itself, so a damaged one costs only that item and not the load of the
 * profile.
 */
#include "core/client/store/outbox.h"

namespace corvane::client::store {

using json::JsonValue;

JsonValue write_outbox(const std::vector<OutboxItem>& outbox) {
  json::Array items;
  items.reserve(outbox.size());
  for (const OutboxItem& item : outbox) {
    JsonValue v = JsonValue::object();
    v.set("chat", item.chat);
    v.set("group", JsonValue::bytes(item.group));
    v.set("delivery", item.delivery);
    v.set("record", item.record);
    if (!item.message.empty()) v.set("message", item.message);
    v.set("tries", item.tries);
    items.push_back(std::move(v));
  }
  return JsonValue(std::move(items));
}

std::vector<OutboxItem> read_outbox(const JsonValue& value) {
  std::vector<OutboxItem> outbox;
  const json::Array* items = value.as_array();
  // A value that isn't an array gives an empty outbox, not an error.
  if (items == nullptr) return outbox;
  for (const JsonValue& v : *items) {
    const JsonValue* chat = json::get(v, "chat");
    const JsonValue* group = json::get(v, "group");
    const JsonValue* delivery = json::get(v, "delivery");
    const JsonValue* record = json::get(v, "record");
    const JsonValue* message = json::get(v, "message");
    const JsonValue* tries = json::get(v, "tries");
    // Only "message" may be absent; one that is present but isn't text still drops the item.
    if (!chat || !chat->as_text() || !group || !delivery || !delivery->as_object() || !record ||
        !record->as_text() || (message && !message->as_text()))
      continue;
    std::optional<Bytes> group_id = json::as_bytes(*group);
    if (!group_id || group_id->size() != 32) continue;
    OutboxItem item;
    item.chat = *chat->as_text();
    item.group = std::move(*group_id);
    item.delivery = *delivery;
    item.record = *record->as_text();
    if (message) item.message = *message->as_text();
    // A missing, non-integer or negative count doesn't drop the item: `tries` keeps its default.
    // Without the sign check, a stored -1 would be cast to 18446744073709551615.
    if (tries && tries->as_int() && *tries->as_int() >= 0)
      item.tries = static_cast<std::uint64_t>(*tries->as_int());
    outbox.push_back(std::move(item));
  }
  return outbox;
}

}  // namespace corvane::client::store
