// The call commands: start a call in a chat, answer or decline a ring, join a group call going
// on, hang up, mute; and starting the call's engine with the relay, the media key and the
// audio.
//
// Threads: under the account's core mutex. Engine commands are queued, never waited for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::calls {

void start(Client& client, std::string_view chat);
void answer(Client& client, std::string_view chat);
void join(Client& client, std::string_view chat);
void decline(Client& client, std::string_view chat);
void hangup(Client& client);
void set_muted(Client& client, bool on);
void send_muted(Client& client);
void start_engine(Client& client);
void set_audio_opener(Client& client, AudioOpener opener);
// The live stream is open again: restarts ICE towards peers that went away.
void signalling_restored(Client& client);
void push_call_update(Client& client, std::string chat, std::string state);
// "Call, m:ss" or "Call, h:mm:ss" for a call connected since `since`.
std::string call_note(std::uint64_t since);
std::string call_ended_text();

// The addresses of CORVANE_CALL_ADDRESSES: a comma-separated list of IPv4 literals that the
// engine gathers its host candidates on (so that two programs on one machine can call each
// other over loopback). Blanks around an entry are dropped; an entry that isn't an IPv4
// literal is left out with a diagnostics line.
std::vector<std::string> parse_call_addresses(std::string_view text);

// Whether the call tick has anything to do for this client: a call, a ring or a queued update.
bool has_call_activity(const Client& client);

}  // namespace corvane::client::calls
