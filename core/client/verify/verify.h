// In-person verification of a contact in a direct chat: the steps of a round.
//
// Two devices run one round together: each commits to a random secret, then reveals it, and
// both derive the same comparison code for their users to compare. The client keeps one
// `VerifyState` per direct chat in its map of rounds under the chat key.
//
// A round, seen from one device:
//   committed  this side sent its commitment (`send_commit`)
//   revealed   both commitments known and this side's secret sent; joining the contact's
//              round (`new_round`, when it wins the tie) arrives here at once
//   code       the contact's secret matched its commitment: the code is shown
//   failed     it didn't, or the group's epoch kept moving; a move below the restart limit
//              begins again at committed
//
// The round steps below are pure except `send_commit` and `resend_commit`, which send through
// the chat's group; the receiving side of a round is driven by the content handler.
//
// Threads: the senders run under the account's core mutex and block on the server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/client/mod.h"
#include "core/client/verify/state.h"

namespace corvane::client::verify {

// ---- Round steps ----------------------------------------------------------------------------

// A round that began this long ago (seconds) no longer holds out against the contact's.
inline constexpr std::uint64_t tie_window = 120;
// A round replaced within this many seconds hands its retry flag and restart count on.
inline constexpr std::uint64_t carry_window = 600;

// Whether the contact's round `theirs` replaces `current`: always once `current` has the
// contact's commitment or an outcome (the contact began afresh) or is `tie_window` old;
// otherwise the smaller round ID, read as a big-endian number, wins (equal IDs don't).
bool wins_tie(const VerifyState& current, const RoundId& theirs, std::uint64_t now);

// A fresh round of this side for joining the contact's round `id`: a new random secret,
// started now at the group's `epoch`. `retry` and `restarts` come from `current` when it
// began less than `carry_window` before now (`retry` also when it had reached a code).
VerifyState new_round(const RoundId& id, std::uint64_t epoch, const VerifyState* current,
                      std::uint64_t now);

// SHA-256 of the commit label and the 32-byte secret.
Commitment commitment(std::span<const std::uint8_t> secret);

// The comparison code, "XXXX-XXXX". Both sides get the same text: the identity IDs with their
// chain heads, and the two secrets, enter in sorted order rather than as own and theirs.
std::string code_text(std::string_view own_id, std::string_view contact_id,
                      std::span<const std::uint8_t> epoch_authenticator,
                      std::span<const std::uint8_t, 32> own_head,
                      std::span<const std::uint8_t, 32> contact_head,
                      std::span<const std::uint8_t> mine, std::span<const std::uint8_t> theirs);

struct DirectContact {
  std::string contact;  // the contact's identity ID
  Bytes group;          // the chat's group ID
};

// The contact and group of a direct chat that can run a round. Fails, checked in this order,
// with "no such chat", "verification codes are for direct chats", "no contact in this chat"
// or "the chat isn't set up yet". No effect.
DirectContact direct_contact(const Client& client, std::string_view key);

// Sends the round's "verify-commit" to the group again: same round and commitment, fresh time.
void resend_commit(Client& client, std::span<const std::uint8_t> group, const VerifyState& round);

// Begins a new round of this side in the chat and sends its "verify-commit"; the round
// replaces the chat's earlier one only once it was sent, so a failure stores nothing.
void send_commit(Client& client, std::string_view key, std::span<const std::uint8_t> group,
                 bool retry, std::uint8_t restarts);

}  // namespace corvane::client::verify
