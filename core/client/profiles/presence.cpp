#include "core/client/profiles/presence.h"

#include "core/client/profiles/card.h"
#include "core/client/profiles/profiles.h"
#include "core/client/store/store.h"

namespace corvane::client::profiles {
namespace {

using json::JsonValue;

// A non-negative integer member, or none when it is missing or anything else.
std::optional<std::uint64_t> uint_member(const JsonValue& frame, std::string_view key) {
  const JsonValue* member = json::get(frame, key);
  const std::int64_t* value = member ? member->as_int() : nullptr;
  if (value == nullptr || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

bool is_contact(const Client& client, const std::string& id) {
  const auto it = client.peers.find(id);
  return it != client.peers.end() && it->second.state == PeerState::contact;
}

}  // namespace

bool is_presence_state(std::string_view state) {
  return state == "available" || state == "online" || state == "away" || state == "busy" ||
         state == "offline";
}

void set_presence(Client& client, std::string_view state, std::string_view status, bool automatic) {
  if (!is_presence_state(state))
    throw Error::literal("presence is available, online, away, busy, or offline");
  Trimmed message = trim(status);
  if (message.length > max_status)
    throw Error::literal("a status message is at most 128 characters");
  JsonValue body = JsonValue::object();
  body.set("state", std::string(state));
  if (!message.text.empty()) body.set("status", message.text);
  client.api.request("POST", "presence", body);
  if (automatic) return;
  client.presence = Presence{std::string(state), std::move(message.text)};
  store::save_profile(client);
}

void resume_presence(Client& client) {
  const Presence stored = client.presence;
  set_presence(client, stored.state, stored.status, true);
}

std::optional<ClientEvent> apply_presence_frame(Client& client, const JsonValue& frame) {
  std::string id = json::get_text(frame, "id");
  std::string state = json::get_text(frame, "state");
  // Only contacts have a presence here: anyone else's frame would grow the map and, with a
  // card version, make this device fetch cards on a stranger's word.
  if (!is_presence_state(state) || id == client.id || !is_contact(client, id)) return std::nullopt;

  const JsonValue* status = json::get(frame, "status");
  const std::string* status_text = status ? status->as_text() : nullptr;
  client.contact_presence[id] = ContactPresence{
      std::move(state), status_text ? clean_text(*status_text, max_status) : std::string(),
      uint_member(frame, "ts").value_or(0)};

  if (const std::optional<std::uint64_t> pv = uint_member(frame, "pv")) {
    const auto cached = client.profiles.find(id);
    const std::uint64_t held = cached == client.profiles.end() ? 0 : cached->second.v;
    // A card that didn't come, or came older than the frame said, isn't asked for again on
    // every frame that repeats the version.
    std::uint64_t& fetched = client.presence_fetched[id];
    if (*pv > held && *pv > fetched) {
      fetched = *pv;
      try {
        fetch_profile(client, id, true);
      } catch (const Error&) {
      }
      try {
        store::save_profile(client);
      } catch (const Error&) {
      }
    }
  }
  return event::Presence{std::move(id)};
}

}  // namespace corvane::client::profiles
