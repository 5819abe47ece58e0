// A verification round's state, and its stored form in "state.json" member "rounds".
//
// The profile writes each round with `write_rounds` and reads it back at load with
// `read_rounds`.
//
// Threads: plain values, guarded by the account's lock like the rest of the client.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.h"
#include "crypto/secret.h"

namespace corvane::client::verify {

// Both sides of one round use the same random 16 bytes.
using RoundId = std::array<std::uint8_t, 16>;
// SHA-256 of a round secret under the commit label.
using Commitment = std::array<std::uint8_t, 32>;

// The codes of both sides were derived; the text is what the user compares.
struct Code {
  std::string text;
  bool operator==(const Code&) const = default;
};

// The round ended without a code; the text says why.
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};

// No outcome (std::monostate) while the round runs.
using VerifyOutcome = std::variant<std::monostate, Code, Failed>;

// Automatic restarts after the group's epoch moved under a running round stop at this count.
inline constexpr std::uint8_t max_restarts = 3;

struct VerifyState {
  VerifyOutcome outcome;
  RoundId id{};
  crypto::Secret mine;               // this device's 32-byte secret for the round
  std::uint64_t epoch = 0;           // the group's epoch when this side began or joined the round
  std::uint64_t started = 0;         // corrected Unix seconds when this side began or joined
  std::optional<Commitment> theirs;  // the contact's commitment, once received
  bool revealed = false;             // this side has sent its secret
  bool retry = false;                // the second attempt after a mismatch
  std::uint8_t restarts = 0;         // 0 to max_restarts
  // Memory only: the contact's device whose commitment `theirs` is. Every device of both
  // accounts sees the round's messages; once this side has paired with one of the contact's
  // devices, the others' answers belong to rounds of their own. Unknown after a restart of
  // the program, when any of the contact's devices is heard as before.
  std::optional<Bytes> partner;
  // Memory only: the round this one replaced when this side joined the contact's. Its
  // commitments still in flight are echoes of a round both sides have left, not a fresh start.
  std::optional<RoundId> replaced;

  bool operator==(const VerifyState&) const = default;
};

// One value of the stored "rounds" object. None when `id` or `mine` is missing or of the wrong
// length (the loader then leaves the chat without a round); every other member falls back to
// its default when missing or malformed, and `restarts` above the limit reads as the limit.
std::optional<VerifyState> read_rounds(const json::JsonValue& value);

// The stored object of one round; `theirs` appears only when known, `code` or `failed` only
// for that outcome. Bytes go out as the JSON writer's unpadded base64url.
json::JsonValue write_rounds(const VerifyState& round);

}  // namespace corvane::client::verify
