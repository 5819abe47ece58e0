// The user's side of a verification round in a direct chat: starting one, reading what it
// shows, answering its code and dropping it.
//
// A chat argument is anything `chats::resolve_chat` takes (a chat key, a group's name, a
// contact's handle); a chat key is taken as it is. Each operation that changes the rounds or
// the verified contacts saves the profile itself.
//
// Threads: called under the account's core mutex; sending and chain reads block on the server.
#pragma once
#include <optional>
#include <string_view>

#include "core/client/mod.h"
#include "core/client/verify/state.h"

namespace corvane::client::verify {

// Begins a new round in the direct chat (replacing any earlier one) and sends its commitment.
void start(Client& client, std::string_view chat);

// 1 while the chat's round is the second attempt after a mismatch, else 0 (also without one).
int stage(const Client& client, std::string_view key);

// None when the chat has no round; otherwise the round's outcome, which is std::monostate
// while the round still runs.
std::optional<VerifyOutcome> shown_code(const Client& client, std::string_view key);

// The user's verdict on the code the chat's round shows ("no code to confirm yet" without one).
// A match records the contact as verified; the round is dropped only once the contact's
// devices have been read, so a failed read leaves the code to be confirmed again. A first
// mismatch begins a retry round; a mismatch on the retry ends the round with a warning note,
// and drops an earlier verification only when a fresh read of the contact's chain shows a
// device the user never verified: a mistaken tap can't undo a verification that still holds.
void confirm(Client& client, std::string_view chat, bool matches);

// Drops the chat's round, whatever its state; the contact isn't told.
void cancel(Client& client, std::string_view key);

}  // namespace corvane::client::verify
