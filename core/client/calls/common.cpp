#include "core/client/calls/common.h"

#include <algorithm>
#include <iterator>

#include "core/client/chats/send.h"

namespace corvane::client::calls {

const Chat* find_chat(const Client& client, std::string_view key) {
  const auto& chats = client.chats.view();
  const auto it = chats.find(std::string(key));
  return it == chats.end() ? nullptr : &it->second;
}

const Ring* first_ring_of(const Client& client, std::string_view chat) {
  const auto& rings = client.call_state.rings;
  const auto it =
      std::find_if(rings.begin(), rings.end(), [&](const Ring& r) { return r.chat == chat; });
  return it == rings.end() ? nullptr : &*it;
}

bool has_ring(const Client& client, const CallId& call) {
  const auto& rings = client.call_state.rings;
  return std::any_of(rings.begin(), rings.end(), [&](const Ring& r) { return r.call == call; });
}

void remove_rings(Client& client, const CallId& call) {
  std::erase_if(client.call_state.rings, [&](const Ring& r) { return r.call == call; });
}

void send_signal(Client& client, const Bytes& group, const json::JsonValue& signal) {
  const std::string op = json::get_text(signal, "op");
  chats::send_app_message(client, group, signal, is_ephemeral(op));
}

CallRecord end_record(Client& client) {
  CallRecord record = std::move(*client.call_state.record);
  client.call_state.record.reset();
  client.call_state.finished.insert(record.call);
  return record;
}

std::string missed_call_note(const Client& client, std::string_view from) {
  return fill("Missed call from @{}", {handle_of(client, from)});
}

std::optional<std::vector<mls::MemberIdentity>> group_members_of(Client& client,
                                                                 const Bytes& group) {
  try {
    return mls::group_members(client.mls, group);
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool account_in(const std::vector<mls::MemberIdentity>& members, std::string_view id) {
  return std::any_of(members.begin(), members.end(),
                     [&](const mls::MemberIdentity& m) { return m.identity_id == id; });
}

bool device_in(const std::vector<mls::MemberIdentity>& members, std::string_view id,
               const PeerKey& device) {
  return std::any_of(members.begin(), members.end(), [&](const mls::MemberIdentity& m) {
    return m.identity_id == id &&
           std::equal(m.device_key.begin(), m.device_key.end(), device.begin(), device.end());
  });
}

void take_call_updates(Client& client, std::size_t mark, std::vector<ClientEvent>& out) {
  auto& queued = client.call_updates;
  if (mark >= queued.size()) return;
  const auto from = queued.begin() + static_cast<std::ptrdiff_t>(mark);
  out.insert(out.end(), std::make_move_iterator(from), std::make_move_iterator(queued.end()));
  queued.erase(from, queued.end());
}

}  // namespace corvane::client::calls
