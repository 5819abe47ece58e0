// Call signals: the messages the devices of a call send each other through the call's chat.
//
// Everything a call needs before and around its media travels as application content of kind
// "call", encrypted for the chat's group like any message. This module writes those contents
// and makes the checks every receiver runs before acting on one; sending them
// (`chats::send_app_message`) and acting on them belong to the call commands and the signal
// handler.
//
// Promises:
// - Every signal is {"t":"call","ts":…,"call":…,"op":…} plus the op's own members, with `ts`
//   the corrected clock when it was built and `call` the 16 bytes of the call ID, written by
//   the canonical JSON writer like every other content.
// - The receiver's checks never trust the wire: a call ID that isn't exactly 16 bytes, an op
//   that isn't text, a `dev` that isn't exactly 32 bytes and a `data` that isn't text are all
//   caught here, before anything reads them.
//
// Threads: plain functions over values; nothing is shared or locked. `new_call_id` reads the
// operating system's random source, which is safe from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/calls/device/call_audio_state.h"
#include "core/json/json.h"

namespace corvane::client::calls {

// A device in a call is named by its 32-byte device key.
using corvane::calls::device::PeerKey;

// The ID of one call: 16 random bytes made by the device that starts it. Where two calls
// compete the smaller ID wins; IDs compare as unsigned 128-bit numbers in big-endian order,
// which is exactly the byte-by-byte order of the array.
struct CallId {
  std::array<std::uint8_t, 16> bytes{};

  auto operator<=>(const CallId&) const = default;
};

// A fresh call ID from the operating system's random source.
CallId new_call_id();

// One signal: `t` "call", `ts` the corrected clock now, `call`, `op`, then `extra` in its
// order. An extra member that would replace one of the four fixed ones is a defect.
json::JsonValue signal(const CallId& call, std::string_view op, json::Object extra = {});

// The signals of each op. All but the ring go out with the ephemeral mark (`is_ephemeral`):
// they only mean something while the call lasts, whereas a ring that arrives late still tells
// the callee about a missed call.
json::JsonValue ring_signal(const CallId& call);  // media ["audio"]
json::JsonValue accept_signal(const CallId& call);
json::JsonValue decline_signal(const CallId& call);
json::JsonValue hangup_signal(const CallId& call);
json::JsonValue state_signal(const CallId& call, bool muted);
// A session description or an ICE candidate of the call engine for the device `dev` of the
// account `to`; `data` is the engine's JSON text, passed on unchanged.
json::JsonValue sdp_signal(const CallId& call, std::string_view to, const PeerKey& dev,
                           std::string_view data);
json::JsonValue ice_signal(const CallId& call, std::string_view to, const PeerKey& dev,
                           std::string_view data);

// Whether a signal of this op goes to the hub with the ephemeral mark: every op but "ring"
// (an op this program doesn't send counts as ephemeral too).
bool is_ephemeral(std::string_view op);

// For a parsed session description: true for "type" "offer", false for any other text in
// "type", none when "type" is missing or not text or the value isn't an object. Callers treat
// none like not an offer.
std::optional<bool> is_offer(const json::JsonValue& description);

// The op ("sdp" or "ice") for a JSON text the call engine produced for a peer. It is "sdp" only
// when the text parses as an object with the text members "type" and "sdp", the shape of a
// session description; anything else, text that doesn't parse included, is a candidate. The
// text is parsed rather than searched, so a candidate whose strings happen to hold the quoted
// words "sdp" and "type" is still sent as "ice".
std::string_view engine_output_op(std::string_view json_text);

// A signal that passed the receiver's checks.
struct ReceivedSignal {
  CallId call;
  std::string op;
  std::uint64_t ts = 0;     // the sender's clock; 0 when missing or not an unsigned integer
  json::JsonValue content;  // the whole content, for the op's own members
};

// The receiver's checks, in order:
//   1. `call` is bytes, else "missing byte field \"call\"";
//   2. of exactly 16, else "a call ID is 16 bytes";
//   3. `op` is text, else "missing text field \"op\"";
//   4. `ts` is read as an unsigned integer, 0 when it is missing or not one;
//   5. a signal sent by this very device (its own echo from the hub) is ignored: none;
//   6. an op this program doesn't know is ignored without an error: none.
// The errors of 1-3 come before the ignoring, so a malformed echo still fails.
std::optional<ReceivedSignal> checked_signal(const json::JsonValue& content,
                                             const PeerKey& sender_device,
                                             const PeerKey& own_device);

// Whom an "sdp" or "ice" is for. A `to` that isn't text and a `dev` that isn't exactly 32
// bytes name nobody: a peer may send anything, and such a signal simply isn't for this device.
struct Addressee {
  std::optional<std::string> to;  // the identity ID of the target device's account
  std::optional<PeerKey> dev;     // the target device
};
Addressee addressee(const json::JsonValue& content);

// The engine's JSON text an "sdp" or "ice" carries; "missing text field \"data\"" when it
// isn't there as text.
std::string signal_data(const json::JsonValue& content);

}  // namespace corvane::client::calls
