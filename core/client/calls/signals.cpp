/*
 * Builds the JSON contents of call signals and takes received ones apart, keeping no state between
 * calls. Every outgoing content passes through `signal`, which stamps the time and writes the four
 * fixed members; the builders for each op only supply their own extras. For incoming contents
 * `checked_signal` settles the call ID, op and time and hands the whole content on. It leaves the
 * op's own members unchecked, so `addressee` and `signal_data` do that for an sdp or ice when they
 * read them.
 */
#include "core/client/calls/signals.h"

#include <algorithm>
#include <array>

#include "core/client/mod.h"
#include "core/platform/clock.h"
#include "crypto/random.h"

namespace corvane::client::calls {

namespace {

using json::JsonValue;

// Every op a signal may carry; anything else is ignored on arrival.
constexpr std::array<std::string_view, 7> known_ops = {"ring",  "accept", "decline", "hangup",
                                                       "state", "sdp",    "ice"};

bool is_known_op(std::string_view op) {
  return std::find(known_ops.begin(), known_ops.end(), op) != known_ops.end();
}

bool is_fixed_member(std::string_view name) {
  return name == "t" || name == "ts" || name == "call" || name == "op";
}

// `data` stays a JSON string that holds JSON text, not a nested object, so the engine's text keeps
// its exact characters and `signal_data` can read it back as text.
JsonValue peer_signal(const CallId& call, std::string_view op, std::string_view to,
                      const PeerKey& dev, std::string_view data) {
  return signal(call, op,
                {{"to", JsonValue(to)}, {"dev", JsonValue::bytes(dev)}, {"data", JsonValue(data)}});
}

}  // namespace

// Uniqueness rests on the 128 random bits alone; nothing compares the new ID with calls already
// known.
CallId new_call_id() {
  CallId id;
  crypto::random_fill(id.bytes);
  return id;
}

JsonValue signal(const CallId& call, std::string_view op, json::Object extra) {
  const std::uint64_t ts = platform::now();
  // Compared as unsigned, so a time with the top bit set counts as too large instead of turning
  // negative.
  if (ts > static_cast<std::uint64_t>(json::max_int)) defect("a call signal time out of range");
  JsonValue out = JsonValue::object();
  out.set("t", "call");
  out.set("ts", ts);
  out.set("call", JsonValue::bytes(call.bytes));
  out.set("op", op);
  for (auto& [name, value] : extra) {
    // The name is tested before the move below, which may leave it empty.
    if (is_fixed_member(name)) defect("a call signal member that replaces a fixed one");
    out.set(std::move(name), std::move(value));
  }
  return out;
}

JsonValue ring_signal(const CallId& call) {
  return signal(call, "ring", {{"media", json::Array{JsonValue("audio")}}});
}
JsonValue accept_signal(const CallId& call) { return signal(call, "accept"); }
JsonValue decline_signal(const CallId& call) { return signal(call, "decline"); }
JsonValue hangup_signal(const CallId& call) { return signal(call, "hangup"); }
// Carries the resulting state, not a toggle, so a repeated signal says the same thing.
JsonValue state_signal(const CallId& call, bool muted) {
  return signal(call, "state", {{"muted", JsonValue(muted)}});
}
JsonValue sdp_signal(const CallId& call, std::string_view to, const PeerKey& dev,
                     std::string_view data) {
  return peer_signal(call, "sdp", to, dev, data);
}
JsonValue ice_signal(const CallId& call, std::string_view to, const PeerKey& dev,
                     std::string_view data) {
  return peer_signal(call, "ice", to, dev, data);
}

bool is_ephemeral(std::string_view op) { return op != "ring"; }

std::optional<bool> is_offer(const JsonValue& description) {
  if (description.as_object() == nullptr) return std::nullopt;
  const JsonValue* type = json::get(description, "type");
  const std::string* text = type ? type->as_text() : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text == "offer";
}

std::string_view engine_output_op(std::string_view json_text) {
  JsonValue parsed;
  try {
    parsed = json::parse(json_text);
  } catch (const Error&) {
    // The engine writes both kinds itself, so this doesn't happen; should it, the text goes
    // out as a candidate, which the far side can only refuse, never mistake for an offer.
    return "ice";
  }
  const auto is_text = [&](std::string_view name) {
    const JsonValue* member = json::get(parsed, name);
    return member != nullptr && member->as_text() != nullptr;
  };
  // Both members must be text: {"type":"offer","sdp":"v=0"} gives "sdp", while
  // {"type":"offer","sdp":5} gives "ice".
  return is_text("type") && is_text("sdp") ? "sdp" : "ice";
}

std::optional<ReceivedSignal> checked_signal(const JsonValue& content, const PeerKey& sender_device,
                                             const PeerKey& own_device) {
  const Bytes call = json::get_bytes(content, "call");
  if (call.size() != CallId{}.bytes.size()) throw Error::literal("a call ID is 16 bytes");
  std::string op = json::get_text(content, "op");
  // Looked up without throwing, unlike `call` and `op`: a bad time doesn't reject the signal.
  const JsonValue* ts_member = json::get(content, "ts");
  const std::int64_t* ts = ts_member ? ts_member->as_int() : nullptr;

  if (sender_device == own_device) return std::nullopt;
  if (!is_known_op(op)) return std::nullopt;

  ReceivedSignal out;
  // The size check above makes this copy fill the 16-byte array exactly.
  std::copy(call.begin(), call.end(), out.call.bytes.begin());
  out.op = std::move(op);
  // The sign is tested before the cast: -5 becomes 0, where a bare cast would give
  // 18446744073709551611, a time far in the future. `ring_expired` counts a ring timed 0 as long
  // past.
  out.ts = ts != nullptr && *ts >= 0 ? static_cast<std::uint64_t>(*ts) : 0;
  out.content = content;
  return out;
}

// The two members are read independently, so either can be set while the other is none.
Addressee addressee(const JsonValue& content) {
  Addressee out;
  if (const JsonValue* to = json::get(content, "to"); to && to->as_text()) out.to = *to->as_text();
  const JsonValue* dev = json::get(content, "dev");
  const std::optional<Bytes> key = dev ? json::as_bytes(*dev) : std::nullopt;
  if (key) out.dev = key32(*key);
  return out;
}

std::string signal_data(const JsonValue& content) { return json::get_text(content, "data"); }

}  // namespace corvane::client::calls
