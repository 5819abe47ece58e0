#include "core/client/calls/commands.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <utility>

#include "core/calls/keys.h"
#include "core/client/calls/common.h"
#include "core/client/chats/chats.h"
#include "core/client/store/store.h"
#include "core/diag.h"
#include "core/platform/clock.h"

namespace corvane::client::calls {

namespace {

namespace engine = corvane::calls::engine;
using json::JsonValue;

constexpr std::string_view no_relay =
    "your homeserver has no call relay, and direct connections are off (they show your IP "
    "address to the other side)";

// The record of a call this device is about to take part in; the engine comes later.
CallRecord new_record(const ChatKey& key, const Chat& chat, const CallId& call, bool outgoing,
                      bool answered) {
  CallRecord record;
  record.chat = key;
  record.group = *chat.group;
  record.call = call;
  record.started = platform::now();
  record.direct = chat.kind != ChatKind::group;
  record.outgoing = outgoing;
  record.answered = answered;
  return record;
}

// Removes the record again when what follows its creation fails, so a failed start or answer
// leaves no call behind (and the engine, if it started, stops with the record).
class RecordGuard {
 public:
  explicit RecordGuard(Client& client) : client_(client) {}
  ~RecordGuard() {
    if (armed_) client_.call_state.record.reset();
  }
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;
  void release() { armed_ = false; }

 private:
  Client& client_;
  bool armed_ = true;
};

std::vector<std::string> text_list(const JsonValue& answer, std::string_view name) {
  std::vector<std::string> out;
  const JsonValue* member = json::get(answer, name);
  const json::Array* items = member ? member->as_array() : nullptr;
  if (items == nullptr) return out;
  for (const JsonValue& item : *items)
    if (const std::string* text = item.as_text()) out.push_back(*text);
  return out;
}

std::string text_or_empty(const JsonValue& answer, std::string_view name) {
  const JsonValue* member = json::get(answer, name);
  const std::string* text = member ? member->as_text() : nullptr;
  return text ? *text : std::string();
}

// The homeserver's relay for the call, or none when it has none to give.
std::optional<engine::IceServer> relay_of(Client& client) {
  JsonValue answer;
  try {
    answer = client.api.request("GET", "turn");
  } catch (const Error&) {
    return std::nullopt;
  }
  engine::IceServer server;
  server.urls = text_list(answer, "urls");
  server.username = text_or_empty(answer, "username");
  server.credential = text_or_empty(answer, "credential");
  // An answer without a single URL is no relay either: with direct connections off, a call
  // restricted to relayed candidates it can't get would wait for ever instead of failing.
  if (server.urls.empty()) return std::nullopt;
  return server;
}

}  // namespace

std::vector<std::string> parse_call_addresses(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    const std::string address(item);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
      diag::log(fill("call: CORVANE_CALL_ADDRESSES: {} isn't an IPv4 address; left out",
                     {corvane::quoted(address)}));
      continue;
    }
    out.push_back(address);
  }
  return out;
}

void push_call_update(Client& client, std::string chat, std::string state) {
  client.call_updates.push_back(event::Call{std::move(chat), std::move(state)});
}

std::string call_note(std::uint64_t since) {
  const std::uint64_t now = platform::now();
  const std::uint64_t d = now > since ? now - since : 0;
  const auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  const std::string duration =
      d < 3600 ? std::to_string(d / 60) + ":" + two(d % 60)
               : std::to_string(d / 3600) + ":" + two(d / 60 % 60) + ":" + two(d % 60);
  return "Call, " + duration;
}

std::string call_ended_text() { return "Call ended"; }

bool has_call_activity(const Client& client) {
  return client.call_state.record.has_value() || !client.call_state.rings.empty() ||
         !client.call_updates.empty();
}

void set_audio_opener(Client& client, AudioOpener opener) {
  client.call_state.audio_opener = std::move(opener);
}

void start(Client& client, std::string_view chat) {
  const ChatKey key = chats::resolve_chat(client, chat);
  if (client.call_state.record) throw Error::literal("you're already in a call");
  const Chat* c = find_chat(client, key);
  if (c == nullptr) throw Error::literal("no such chat");
  if (!c->group) throw Error::literal("this chat isn't set up yet");
  if (c->left) throw Error::literal("you left this group");
  const CallId call = new_call_id();

  client.call_state.record =
      new_record(key, *c, call, /*outgoing=*/true, /*answered=*/c->kind == ChatKind::group);
  RecordGuard guard(client);
  start_engine(client);
  send_signal(client, client.call_state.record->group, ring_signal(call));
  guard.release();
  push_call_update(client, key, "calling");
}

void answer(Client& client, std::string_view chat) {
  const ChatKey key = chats::resolve_chat(client, chat);
  const Ring* found = first_ring_of(client, key);
  if (found == nullptr) throw Error::literal("nothing is ringing there");
  const Ring ring = *found;
  // Checked before the current call is hung up: an answer that can't go ahead leaves the call
  // this device is in alone.
  const Chat* c = find_chat(client, key);
  if (c == nullptr) throw Error::literal("no such chat");
  if (!c->group) throw Error::literal("this chat isn't set up");
  if (client.call_state.record && client.call_state.record->call != ring.call) hangup(client);

  client.call_state.record = new_record(key, *c, ring.call, /*outgoing=*/false, /*answered=*/true);
  RecordGuard guard(client);
  start_engine(client);
  send_signal(client, client.call_state.record->group, accept_signal(ring.call));
  guard.release();
  remove_rings(client, ring.call);
  push_call_update(client, key, "connecting");
}

void join(Client& client, std::string_view chat) {
  const ChatKey key = chats::resolve_chat(client, chat);
  auto& state = client.call_state;
  const auto it = state.ongoing.find(key);
  if (it == state.ongoing.end()) throw Error::literal("there's no call going on there");
  if (it->second.participants.empty()) throw Error::literal("that call has ended");
  const OngoingCall ongoing = it->second;

  std::erase_if(state.rings, [&](const Ring& r) { return r.chat == key; });
  state.finished.erase(ongoing.call);
  state.rings.push_back(
      Ring{key, ongoing.participants.begin()->first, ongoing.call, platform::now()});
  answer(client, key);
}

void decline(Client& client, std::string_view chat) {
  const ChatKey key = chats::resolve_chat(client, chat);
  const Ring* found = first_ring_of(client, key);
  if (found == nullptr) throw Error::literal("nothing is ringing there");
  const Ring ring = *found;
  remove_rings(client, ring.call);
  client.call_state.finished.insert(ring.call);

  if (const Chat* c = find_chat(client, key); c && c->group)
    send_signal(client, *c->group, decline_signal(ring.call));
  chats::add_note(client, key,
                  fill("You declined a call from @{}", {handle_of(client, ring.from)}));
  push_call_update(client, key, "declined");
  store::save_profile(client);
}

void hangup(Client& client) {
  if (!client.call_state.record) return;
  CallRecord record = end_record(client);
  // Leaving must always work: a hang-up that doesn't reach the others still ends the call
  // here, and their engines drop the silent connection on their own.
  try {
    send_signal(client, record.group, hangup_signal(record.call));
  } catch (const Error&) {
  }
  record.engine.reset();
  std::string note = record.connected_at ? call_note(*record.connected_at)
                     : record.outgoing   ? std::string("You called. No answer.")
                                         : call_ended_text();
  chats::add_note(client, record.chat, std::move(note));
  push_call_update(client, record.chat, "ended");
  store::save_profile(client);
}

void set_muted(Client& client, bool on) {
  auto& record = client.call_state.record;
  if (!record) return;
  const bool old = record->muted;
  record->muted = on;
  if (record->engine) engine::send_command(*record->engine, engine::Mute{on});
  if (on != old) send_muted(client);
}

void send_muted(Client& client) {
  const auto& record = client.call_state.record;
  if (!record) return;
  try {
    send_signal(client, record->group, state_signal(record->call, record->muted));
  } catch (const Error&) {
  }
}

void start_engine(Client& client) {
  auto& state = client.call_state;
  if (!state.record || state.record->engine) return;
  const Bytes group = state.record->group;
  const CallId call = state.record->call;

  mls::CallKeyExport key = mls::export_call_key(client.mls, group, call.bytes);

  engine::EngineConfig config;
  if (std::optional<engine::IceServer> relay = relay_of(client)) {
    config.ice_servers.push_back(std::move(*relay));
    config.relay_only = !client.call_direct;
  } else if (!client.call_direct) {
    throw Error::literal(std::string(no_relay));
  }

  if (!state.audio_opener) throw Error::literal("the call's audio isn't set up");
  std::variant<corvane::calls::device::CallAudioIo, std::string> opened = state.audio_opener();
  if (auto* failure = std::get_if<std::string>(&opened)) throw Error::composed(*failure);
  auto& io = std::get<corvane::calls::device::CallAudioIo>(opened);

  config.key_ring = corvane::calls::keys::new_ring(key.own_leaf, key.epoch, key.key);
  config.capture = std::move(io.capture);
  config.playback = std::move(io.playback);
  config.own_key = client.device_key;
  if (const char* addresses = std::getenv("CORVANE_CALL_ADDRESSES"))
    config.local_addresses = parse_call_addresses(addresses);

  engine::EngineHandle handle = state.engine_starter ? state.engine_starter(std::move(config))
                                                     : engine::start(std::move(config));
  if (!state.record || state.record->call != call) return;  // the handle goes, and the engine
  state.record->key_epoch = key.epoch;
  if (state.record->muted) engine::send_command(handle, engine::Mute{true});
  state.record->engine = std::move(handle);
}

void signalling_restored(Client& client) {
  auto& record = client.call_state.record;
  if (!record || record->reconnecting.empty() || !record->engine) return;
  engine::send_command(*record->engine, engine::SignallingRestored{});
}

}  // namespace corvane::client::calls
