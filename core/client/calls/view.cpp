/*
 * Turns the client's call state into one JSON picture: the call this device is in, the rings
 * waiting, and the group calls going on elsewhere. `view` reads the clock once, so each ongoing
 * row is judged against the same moment, and hands that time to `people_rows`, which may decline a
 * row. A call shown as the current call or as a ring in the same chat is kept out of the ongoing
 * list, so those checks read the same `call_state` the other two parts are built from. Devices are
 * folded into handles on the way out, because the interface shows people.
 */
#include "core/client/calls/view.h"

#include <map>
#include <set>
#include <string>

#include "core/platform/clock.h"

namespace corvane::client::calls {

namespace {

using json::JsonValue;

// A group call nobody has said anything about for longer than this is no longer shown.
constexpr std::uint64_t ongoing_lifetime = 21'600;

std::string call_text(const CallId& call) { return json::base64url(call.bytes); }

// Taking a set means the array comes out sorted and without repeats, so a person with three
// devices in the call is listed once.
JsonValue collect_call_map(const std::set<std::string>& handles) {
  json::Array out;
  for (const std::string& handle : handles) out.emplace_back(handle);
  return JsonValue(std::move(out));
}

// `answered` is tested first, so an unanswered call reads "calling" whatever `connected_at` holds;
// the connection time only separates "connecting" from "active".
std::string phase_of(const CallRecord& record) {
  if (!record.answered) return "calling";
  return record.connected_at ? "active" : "connecting";
}

JsonValue call_object(const Client& client, const CallRecord& record) {
  std::set<std::string> people;
  std::map<std::string, bool> all_muted;  // by handle: every device of it is muted
  std::int64_t connected = 0;
  for (const auto& [device, peer] : record.peers) {
    const std::string handle = handle_of(client, peer.identity);
    people.insert(handle);
    // Counts devices, not people: two connected devices of one handle add 2 here but a single
    // entry to `people`.
    if (peer.connected) ++connected;
    const bool muted = record.muted_peers.contains(device);
    const auto [it, fresh] = all_muted.emplace(handle, muted);
    // A handle counts as muted only while each of its devices is. With devices muted, unmuted,
    // muted, the first stores true, the second turns it false, and the third leaves it false
    // because `emplace` doesn't overwrite.
    if (!fresh && !muted) it->second = false;
  }
  std::set<std::string> muted_people;
  for (const auto& [handle, muted] : all_muted)
    if (muted) muted_people.insert(handle);
  std::set<std::string> reconnecting;
  // A reconnecting device that no longer has a peer entry is skipped, since its identity, and so
  // its handle, comes from that entry.
  for (const PeerKey& device : record.reconnecting)
    if (const auto peer = record.peers.find(device); peer != record.peers.end())
      reconnecting.insert(handle_of(client, peer->second.identity));

  JsonValue out = JsonValue::object();
  out.set("chat", record.chat);
  out.set("call", call_text(record.call));
  out.set("direct", record.direct);
  out.set("outgoing", record.outgoing);
  out.set("state", phase_of(record));
  out.set("started", record.started);
  out.set("connected_at", record.connected_at ? JsonValue(*record.connected_at) : JsonValue());
  out.set("muted", record.muted);
  out.set("people", collect_call_map(people));
  out.set("reconnecting", collect_call_map(reconnecting));
  out.set("connected", connected);
  out.set("muted_people", collect_call_map(muted_people));
  return out;
}

JsonValue call_rows_json(const Client& client) {
  json::Array rows;
  for (const Ring& ring : client.call_state.rings) {
    JsonValue row = JsonValue::object();
    row.set("chat", ring.chat);
    row.set("call", call_text(ring.call));
    row.set("from", handle_of(client, ring.from));
    row.set("ts", ring.ts);
    rows.push_back(std::move(row));
  }
  return JsonValue(std::move(rows));
}

// The row of a group call going on in another chat, or none when it isn't worth showing.
std::optional<JsonValue> people_rows(const Client& client, const std::string& chat,
                                     const OngoingCall& call, std::uint64_t now) {
  // `last` can be ahead of this clock. The unsigned subtraction would then wrap to a huge number
  // and hide a live call, so such a call counts as quiet for 0. A quiet time of exactly 21'600 is
  // still shown; 21'601 isn't.
  const std::uint64_t quiet = now > call.last ? now - call.last : 0;
  if (quiet > ongoing_lifetime) return std::nullopt;
  const auto& record = client.call_state.record;
  // Matching either the call or the chat is enough to hide the row: the current call already has
  // its own object in the view.
  if (record && (record->call == call.call || record->chat == chat)) return std::nullopt;
  for (const Ring& ring : client.call_state.rings)
    if (ring.chat == chat) return std::nullopt;  // the ring row shows it

  json::Array people;
  // Participants whose device set is empty are left out, but the row itself stays even if that
  // leaves `people` empty.
  for (const auto& [identity, devices] : call.participants)
    if (!devices.empty()) people.emplace_back(handle_of(client, identity));
  JsonValue row = JsonValue::object();
  row.set("chat", chat);
  row.set("call", call_text(call.call));
  row.set("people", JsonValue(std::move(people)));
  row.set("since", call.since);
  return row;
}

}  // namespace

JsonValue view(Client& client) {
  const std::uint64_t now = platform::now();
  const auto& record = client.call_state.record;
  json::Array ongoing;
  for (const auto& [chat, call] : client.call_state.ongoing)
    if (auto row = people_rows(client, chat, call, now)) ongoing.push_back(std::move(*row));

  JsonValue out = JsonValue::object();
  // The key is present either way, with null standing for no current call.
  out.set("call", record ? call_object(client, *record) : JsonValue());
  out.set("rings", call_rows_json(client));
  out.set("ongoing", JsonValue(std::move(ongoing)));
  return out;
}

}  // namespace corvane::client::calls
