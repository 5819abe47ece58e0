#include "core/client/sync/items.h"
#include "core/client/chains.h"
#include "core/client/sync/contacts.h"
#include "core/client/sync/devices.h"
#include "core/client/sync/link_bundle.h"
#include "core/client/sync/mls.h"
#include "core/diag.h"

namespace corvane::client::sync {

namespace {

using json::JsonValue;

std::string failed_delivery_text(const Client& client, const JsonValue& notice) {
  std::string names;
  if (const JsonValue* to = json::get(notice, "to"); to && to->as_array())
    for (const auto& id : *to->as_array()) {
      if (!id.as_text()) continue;
      if (!names.empty()) names += ", ";
      names += "@" + handle_of(client, *id.as_text());
    }
  if (names.empty()) names = "a contact";
  const JsonValue* reason = json::get(notice, "reason");
  const std::string why = reason && reason->as_text() ? *reason->as_text() : "";
  if (why == "expired")
    return fill("A message to {} couldn't be delivered: their server was unreachable for 72 hours.",
                {names});
  if (why == "wrong-home")
    return fill(
        "A message to {} couldn't be delivered: their server has an out-of-date copy of "
        "your account. If you moved servers recently, re-sign the move with your "
        "recovery code.",
        {names});
  return fill("A message to {} couldn't be delivered.", {names});
}

// Whether `entry` is a step of this account's own chain as the chain allows it: the entry
// after the newest one known here, one that forks the chain at a known point, or the newest
// known one itself (the chain may have been read since the change); signed by a device the
// chain held at that point or by its recovery key. The server writes the alert, so only the
// entry's own signature can say that the account changed, and an old entry played again says
// nothing new.
bool valid_for_own_chain(const identity::Chain& chain, const signed_::SignedRecord& entry,
                         std::uint64_t seq) {
  if (seq == 0 || seq > chain.size()) return false;
  if (seq + 1 < chain.size() && chain[seq] == entry) return false;
  identity::Chain candidate(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(seq));
  candidate.push_back(entry);
  try {
    identity::validate_chain(candidate, identity::served_chain_bounds);
  } catch (const Error&) {
    return false;
  }
  return true;
}

bool alert_entry_is_own(Client& client, const signed_::SignedRecord& entry, const JsonValue& body) {
  std::optional<std::uint64_t> seq;
  try {
    seq = json::get_uint(body, "seq");
  } catch (const Error&) {
    return false;
  }
  auto stored = client.chains.find(client.id);
  if (stored != client.chains.end()) {
    if (valid_for_own_chain(stored->second, entry, *seq)) return true;
    if (*seq <= stored->second.size()) return false;
  }
  // An entry past the copy here: another device may have added it, so the chain is read again
  // (checked and merged with the copy here like any fetched chain).
  try {
    fetch_peer_chain(client, client.id, "", true);
  } catch (const Error&) {
    return false;
  }
  stored = client.chains.find(client.id);
  return stored != client.chains.end() && valid_for_own_chain(stored->second, entry, *seq);
}

void handle_notice(Client& client, const JsonValue& notice, std::vector<ClientEvent>& events) {
  const std::string kind = json::get_text(notice, "t");
  if (kind == "chain-alert") {
    const std::string level = json::get_text(notice, "level");
    const JsonValue* entry = json::get(notice, "entry");
    if (!entry) throw Error::literal("entry");
    const signed_::SignedRecord record = signed_::parse(*entry);
    const JsonValue body = json::parse(record.b);
    if (!alert_entry_is_own(client, record, body)) {
      diag::log("dropped a chain alert whose entry isn't a valid entry of this account's chain");
      return;
    }
    events.push_back(event::AccountAlert{level, chain_notices(body, level)});
  } else if (kind == "chain-update") {
    const std::string id = json::get_text(notice, "id");
    client.device_sync.insert(id);
    client.device_sync_at = 0;
    // A fresh copy taken in the same second as the change may predate it, and would pass as
    // fresh for a commit of that second that adds the new device.
    client.device_cache.erase(id);
  } else if (kind == "contact-request") {
    handle_contact_request(client, notice, events);
  } else if (kind == "contact-declined") {
    handle_contact_declined(client, notice, events);
  } else if (kind == "delivery-failed") {
    events.push_back(event::AccountAlert{"notice", failed_delivery_text(client, notice)});
  } else {
    events.push_back(event::Note{fill("notice {}", {kind})});
  }
}

void handle_delivery(Client& client, const JsonValue& delivery, std::vector<ClientEvent>& events) {
  const std::string from = json::get_text(delivery, "from");
  const Bytes data = json::get_bytes(delivery, "data");
  std::optional<Bytes> group;
  if (const JsonValue* g = json::get(delivery, "group")) group = json::as_bytes(*g);
  const std::string kind = json::get_text(delivery, "kind");
  if (kind == "link") {
    handle_link_bundle(client, from, data, events);
    return;
  }
  handle_mls_delivery(
      client,
      MlsDelivery{delivery, from, from == client.id, data, group, json::get_text(delivery, "mls")},
      events);
}

}  // namespace

void handle_item(Client& client, const JsonValue& item, std::vector<ClientEvent>& events) {
  const json::Object* object = item.as_object();
  if (!object || object->empty()) return;
  if (const JsonValue* notice = json::get(item, "notice"))
    handle_notice(client, *notice, events);
  else if (const JsonValue* delivery = json::get(item, "delivery"))
    handle_delivery(client, *delivery, events);
}

std::vector<ClientEvent> handle_items(Client& client, const json::Array& items) {
  std::vector<ClientEvent> events;
  retry_link_bundle(client, events);
  for (const auto& item : items) {
    try {
      handle_item(client, item, events);
    } catch (const Error& e) {
      events.push_back(event::Note{fill("skipped an item: {}", {e.message()})});
    }
  }
  return events;
}

std::optional<std::string> last_cursor(const json::Array& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (const JsonValue* cursor = json::get(*it, "cursor"); cursor && cursor->as_text())
      return *cursor->as_text();
  return std::nullopt;
}

}  // namespace corvane::client::sync
