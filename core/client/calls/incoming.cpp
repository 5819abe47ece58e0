#include "core/client/calls/incoming.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/calls/device/call_audio_state.h"
#include "core/client/calls/commands.h"
#include "core/client/calls/common.h"
#include "core/client/chats/chats.h"
#include "core/diag.h"
#include "core/platform/clock.h"

namespace corvane::client::calls {

namespace {

namespace engine = corvane::calls::engine;
using json::JsonValue;

// A ring older than this by its own time is a missed call rather than a call to answer.
constexpr std::uint64_t ring_lifetime = 60;
// A group call nobody has said anything about for this long is taken to be over.
constexpr std::uint64_t ongoing_lifetime = 21'600;
// A group call takes devices of at most this many other accounts.
constexpr std::size_t max_call_accounts = 9;

std::uint64_t age_of(std::uint64_t ts, std::uint64_t now) { return now > ts ? now - ts : 0; }

bool same_key(const Bytes& bytes, const PeerKey& key) {
  return std::equal(bytes.begin(), bytes.end(), key.begin(), key.end());
}

std::string some(const std::string& value) { return "Some(" + value + ")"; }

std::string key_list(const std::set<PeerKey>& keys) {
  std::string out = "[";
  for (const PeerKey& key : keys) {
    if (out.size() > 1) out += ", ";
    out += "\"" + engine::short_key(key) + "\"";
  }
  return out + "]";
}

// One signal on its way through the handler: who sent it, what it says, and what it gives
// back to the interface.
class Handler {
 public:
  Handler(Client& client, const std::string& chat, const std::string& from, bool own,
          const PeerKey& sender, const ReceivedSignal& signal, std::vector<ClientEvent>& out)
      : client_(client),
        chat_(chat),
        from_(from),
        own_(own),
        sender_(sender),
        signal_(signal),
        out_(out),
        in_this_(client.call_state.record && client.call_state.record->call == signal.call) {}

  void debug_line() const {
    const auto& record = client_.call_state.record;
    const Addressee to = addressee(signal_.content);
    const std::string none = "None";
    std::string peers = none;
    std::string offered = none;
    if (record) {
      std::set<PeerKey> keys;
      for (const auto& [key, peer] : record->peers) keys.insert(key);
      peers = some(key_list(keys));
      offered = some(key_list(record->offered));
    }
    const std::string line =
        fill("[call] {} from {} dev {} to {} | in_this={} peers={} offered={}",
             {signal_.op, handle_of(client_, from_), engine::short_key(sender_),
              to.dev ? some("\"" + engine::short_key(*to.dev) + "\"") : none,
              in_this_ ? "true" : "false", peers, offered});
    std::fprintf(stderr, "%s\n", line.c_str());
  }

  void act() {
    const std::string& op = signal_.op;
    if (op == "ring") ring();
    if (op == "accept") accept();
    if (op == "decline") decline();
    if (op == "hangup") hangup();
    if (op == "state") state();
    if (op == "sdp" || op == "ice") negotiation();
  }

 private:
  CallState& state_of() { return client_.call_state; }
  CallRecord& record() { return *client_.call_state.record; }
  void update(std::string state) { out_.push_back(event::Call{chat_, std::move(state)}); }

  // Whether MLS lists the sender in the chat's group: its account, and with `device` that
  // very device under that account. Nothing in the content can stand in for this.
  bool sender_in_group(bool device) {
    const Chat* chat = find_chat(client_, chat_);
    if (chat == nullptr || !chat->group) return false;
    const auto members = group_members_of(client_, *chat->group);
    if (!members) return false;
    return device ? device_in(*members, from_, sender_) : account_in(*members, from_);
  }

  void dropped(std::string_view why) const {
    diag::log(fill("call: {} signal dropped: {}", {signal_.op, why}));
  }

  void ring() {
    if (own_) return;  // this account's own call, reaching its other devices
    CallState& state = state_of();
    const CallId& call = signal_.call;
    if (state.finished.contains(call) || in_this_) return;
    if (!sender_in_group(false)) return dropped("its sender isn't in the group");

    if (age_of(signal_.ts, platform::now()) > ring_lifetime) {
      chats::add_note(client_, chat_, missed_call_note(client_, from_));
      state.finished.insert(call);
      return update("missed");
    }

    if (state.record && state.record->chat == chat_) {
      if (call >= state.record->call) return;  // this device's own call stands
      // Two calls in one chat: the smaller ID survives, so this device gives up its own call
      // and takes the other one.
      CallRecord mine = end_record(client_);
      try {
        send_signal(client_, mine.group, hangup_signal(mine.call));
      } catch (const Error&) {
      }
      mine.engine.reset();
      keep_smallest_ring();
      const std::size_t mark = client_.call_updates.size();
      answer(client_, chat_);
      take_call_updates(client_, mark, out_);
      return;
    }

    keep_smallest_ring();
    update(state.record ? "waiting" : "ringing");
  }

  // In one chat only the ring with the smallest call ID is kept.
  void keep_smallest_ring() {
    auto& rings = state_of().rings;
    std::erase_if(rings, [&](const Ring& r) { return r.chat == chat_ && r.call > signal_.call; });
    if (first_ring_of(client_, chat_) == nullptr)
      rings.push_back(Ring{chat_, from_, signal_.call, signal_.ts});
  }

  void accept() {
    if (own_) {
      // Another device of this account took the call.
      if (!has_ring(client_, signal_.call)) return;
      if (!sender_in_group(true)) return dropped("that device isn't in the group");
      remove_rings(client_, signal_.call);
      state_of().finished.insert(signal_.call);
      return update("answered-elsewhere");
    }
    if (!in_this_) return;
    if (!sender_in_group(true)) return dropped("that device isn't in the group");
    const bool direct = record().direct;
    if (direct) {
      // Only the first device of the other side to accept gets the call.
      if (!record().outgoing || record().accepted) return;
    } else {
      std::set<std::string> accounts;
      for (const auto& [key, peer] : record().peers) accounts.insert(peer.identity);
      if (accounts.size() >= max_call_accounts && !accounts.contains(from_)) return;
    }
    add_peer(client_, sender_, from_, /*this_device_offers=*/true);
    // Set only once the device is in: a failed add must not keep the call from the device
    // that accepts next.
    if (direct && state_of().record) {
      record().accepted = true;
      record().accepted_by = sender_;
    }
    update("connecting");
  }

  void decline() {
    CallState& state = state_of();
    if (own_) {
      if (!has_ring(client_, signal_.call)) return;
      remove_rings(client_, signal_.call);
      state.finished.insert(signal_.call);
      return update("declined");
    }
    if (!in_this_ || !record().direct || !record().outgoing || record().accepted) return;
    end_record(client_);
    chats::add_note(client_, chat_, fill("@{} declined your call", {handle_of(client_, from_)}));
    update("declined");
  }

  void hangup() {
    CallState& state = state_of();
    const auto& rings = state.rings;
    if (std::any_of(rings.begin(), rings.end(),
                    [&](const Ring& r) { return r.call == signal_.call && r.from == from_; })) {
      remove_rings(client_, signal_.call);
      state.finished.insert(signal_.call);
      chats::add_note(client_, chat_, missed_call_note(client_, from_));
      return update("missed");
    }
    if (!in_this_) return;
    CallRecord& r = record();
    const bool was_peer = r.peers.erase(sender_) > 0;
    const bool was_muted = r.muted_peers.erase(sender_) > 0;
    r.offered.erase(sender_);
    r.reconnecting.erase(sender_);
    if (was_peer && r.engine) engine::send_command(*r.engine, engine::RemovePeer{sender_});

    // A one-to-one call is over when the device that took it leaves, or, for the callee,
    // when the other side leaves; a device of this same account hanging up its own attempt
    // at the call ends nothing here.
    const bool over = r.peers.empty() && r.direct &&
                      ((r.accepted && r.accepted_by == sender_) || (!r.outgoing && !own_));
    if (over) {
      const CallRecord ended = end_record(client_);
      chats::add_note(client_, chat_,
                      ended.connected_at ? call_note(*ended.connected_at) : call_ended_text());
      return update("ended");
    }
    if (was_peer || was_muted) update("changed");
  }

  void state() {
    if (!in_this_) return;
    const JsonValue* muted = json::get(signal_.content, "muted");
    const bool* on = muted ? muted->as_bool() : nullptr;
    if (on == nullptr) return;
    auto& set = record().muted_peers;
    const bool changed = *on ? set.insert(sender_).second : set.erase(sender_) > 0;
    if (changed) update("changed");
  }

  void negotiation() {
    const Addressee to = addressee(signal_.content);
    if (to.dev && *to.dev == client_.device_key) return for_this_device();
    if (signal_.op == "sdp") for_another_own_device(to);
  }

  void for_this_device() {
    if (!in_this_) return;
    const std::string data = signal_data(signal_.content);
    if (!sender_in_group(true)) return dropped("that device isn't in the group");

    if (signal_.op == "ice") {
      if (!record().peers.contains(sender_)) return dropped("its sender isn't in the call");
      if (record().engine)
        engine::send_command(*record().engine, engine::RemoteCandidate{sender_, data});
      return;
    }

    bool offer = false;
    try {
      offer = is_offer(json::parse(data)).value_or(false);
    } catch (const Error&) {
    }
    if (offer && record().offered.contains(sender_)) {
      // Both sides offered: the smaller device key keeps its offer, the other answers.
      if (client_.device_key < sender_) return;
      CallRecord& r = record();
      r.offered.erase(sender_);
      r.peers.erase(sender_);
      r.reconnecting.erase(sender_);
      if (r.engine) engine::send_command(*r.engine, engine::RemovePeer{sender_});
    }
    if (offer) {
      add_peer(client_, sender_, from_, /*this_device_offers=*/false);
    } else {
      if (!record().peers.contains(sender_)) return dropped("its sender isn't in the call");
      record().offered.erase(sender_);
    }
    auto& r = state_of().record;
    if (r && r->engine) engine::send_command(*r->engine, engine::RemoteDescription{sender_, data});
  }

  // The caller negotiates with another device of this account: that device took the call.
  void for_another_own_device(const Addressee& to) {
    if (!to.to || *to.to != client_.id || !to.dev) return;
    const bool ringing = has_ring(client_, signal_.call);
    const bool lost = in_this_ && record().direct && !record().outgoing && record().peers.empty();
    if (!ringing && !lost) return;
    const Chat* chat = find_chat(client_, chat_);
    const auto members =
        chat && chat->group ? group_members_of(client_, *chat->group) : std::nullopt;
    if (!members || !device_in(*members, from_, sender_) ||
        !device_in(*members, client_.id, *to.dev))
      return dropped("it names a device that isn't in the group");
    if (ringing)
      remove_rings(client_, signal_.call);
    else
      end_record(client_);
    state_of().finished.insert(signal_.call);
    update("answered-elsewhere");
  }

  Client& client_;
  const std::string& chat_;
  const std::string& from_;
  bool own_;
  const PeerKey& sender_;
  const ReceivedSignal& signal_;
  std::vector<ClientEvent>& out_;
  bool in_this_;
};

// The call ID and op of the content when both are well formed; the ongoing record is kept
// before the receiver's checks proper, which report malformed signals.
std::optional<std::pair<CallId, std::string>> call_and_op(const JsonValue& content) {
  const JsonValue* call = json::get(content, "call");
  const std::optional<Bytes> bytes = call ? json::as_bytes(*call) : std::nullopt;
  const JsonValue* op = json::get(content, "op");
  if (!bytes || bytes->size() != CallId{}.bytes.size() || !op || !op->as_text())
    return std::nullopt;
  CallId id;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return std::pair{id, *op->as_text()};
}

std::uint64_t ts_of(const JsonValue& content) {
  const JsonValue* ts = json::get(content, "ts");
  const std::int64_t* value = ts ? ts->as_int() : nullptr;
  return value && *value >= 0 ? static_cast<std::uint64_t>(*value) : 0;
}

}  // namespace

std::vector<ClientEvent> handle_call_signal(Client& client, const std::string& chat,
                                            const std::string& from, bool from_own_account,
                                            const PeerKey& sender_device,
                                            const JsonValue& content) {
  bool ongoing_changed = false;
  const Chat* c = find_chat(client, chat);
  if (!from_own_account && sender_device != client.device_key && c && c->kind == ChatKind::group &&
      c->group) {
    try {
      if (const auto parsed = call_and_op(content)) {
        const auto& [call, op] = *parsed;
        // A ring or accept puts its sender into the call going on, so only a sender MLS
        // lists in the group counts (for an accept, that very device).
        bool trusted = true;
        if (op == "ring" || op == "accept") {
          const auto members = group_members_of(client, *c->group);
          trusted = members && (op == "ring" ? account_in(*members, from)
                                             : device_in(*members, from, sender_device));
        }
        if (trusted)
          ongoing_changed = update_call_maps(client.call_state.ongoing, chat, from, sender_device,
                                             call, op, ts_of(content), platform::now());
      }
    } catch (const Error&) {
    }
  }

  const std::optional<ReceivedSignal> signal =
      checked_signal(content, sender_device, client.device_key);
  if (!signal) return {};

  std::vector<ClientEvent> out;
  Handler handler(client, chat, from, from_own_account, sender_device, *signal, out);
  if (corvane::calls::engine::debug_enabled()) handler.debug_line();
  handler.act();

  if (ongoing_changed && std::none_of(out.begin(), out.end(), [&](const ClientEvent& e) {
        const auto* update = std::get_if<event::Call>(&e);
        return update && update->chat == chat;
      }))
    out.push_back(event::Call{chat, "changed"});
  return out;
}

bool update_call_maps(std::map<std::string, OngoingCall>& ongoing, const std::string& chat,
                      const std::string& from, const PeerKey& sender_device, const CallId& call,
                      std::string_view op, std::uint64_t ts, std::uint64_t now) {
  const bool fresh = age_of(ts, now) <= ongoing_lifetime;
  const auto it = ongoing.find(chat);

  if (op == "ring" || op == "accept") {
    if (!fresh) return false;
    if (it == ongoing.end()) {
      ongoing[chat] = OngoingCall{call, {}, std::min(now, ts), 0};
    } else if (it->second.call != call) {
      // Two calls in one chat: the smaller ID is the one going on.
      if (op == "accept" || call > it->second.call) return false;
      it->second = OngoingCall{call, {}, std::min(now, ts), 0};
    }
    OngoingCall& record = ongoing[chat];
    record.last = now;
    return record.participants[from].insert(sender_device).second;
  }

  if (it == ongoing.end() || it->second.call != call) return false;
  OngoingCall& record = it->second;
  const auto account = record.participants.find(from);

  if (op == "hangup") {
    record.last = now;
    if (account == record.participants.end() || account->second.erase(sender_device) == 0)
      return false;
    if (account->second.empty()) record.participants.erase(account);
    if (record.participants.empty()) ongoing.erase(it);
    return true;
  }
  if (op == "state" && account != record.participants.end() &&
      account->second.contains(sender_device))
    record.last = now;
  return false;
}

void add_peer(Client& client, const PeerKey& device, const std::string& identity,
              bool this_device_offers) {
  start_engine(client);
  auto& record = client.call_state.record;
  if (!record || record->peers.contains(device)) return;

  std::optional<std::uint32_t> leaf;
  try {
    const mls::CallKeyExport key =
        mls::export_call_key(client.mls, record->group, record->call.bytes);
    for (const mls::CallKeyMember& m : key.members)
      if (m.identity_id == identity && same_key(m.device_key, device)) leaf = m.leaf;
  } catch (const Error&) {
  }
  if (!leaf) throw Error::literal("that device isn't in the group");

  corvane::calls::device::set_peer_handle(device, handle_of(client, identity));
  if (record->engine)
    engine::send_command(*record->engine, engine::AddPeer{device, this_device_offers, *leaf});
  record->peers[device] = CallPeer{identity, false};
  if (this_device_offers) record->offered.insert(device);
  record->answered = true;
  if (record->muted) send_muted(client);
}

}  // namespace corvane::client::calls
