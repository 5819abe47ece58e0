// What the call commands, the signal handler and the call tick share: finding the call's
// chat, the ring list and the finished calls, sending a signal into the chat's group, the
// group's members as MLS lists them, and the call updates queued for the interface.
//
// Threads: under the account's core mutex, like the rest of the call state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::calls {

// The chat under `key`, read without marking it for the next save; null when there is none.
const Chat* find_chat(const Client& client, std::string_view key);

// The first ring of the chat, in list order; null when the chat doesn't ring.
const Ring* first_ring_of(const Client& client, std::string_view chat);
bool has_ring(const Client& client, const CallId& call);
// Removes every ring of that call, wherever it rings.
void remove_rings(Client& client, const CallId& call);

// Sends the signal into the group, with the ephemeral mark every op but "ring" carries.
void send_signal(Client& client, const Bytes& group, const json::JsonValue& signal);

// The call is over for this device: its record (and with it the engine) goes, and its ID
// joins the finished calls. Answers the record that was taken out.
CallRecord end_record(Client& client);

// "Missed call from @{}" with the caller's handle.
std::string missed_call_note(const Client& client, std::string_view from);

// The group's members (identity ID and device key) as this device's MLS state has them;
// none when the group can't be read.
std::optional<std::vector<mls::MemberIdentity>> group_members_of(Client& client,
                                                                 const Bytes& group);
bool account_in(const std::vector<mls::MemberIdentity>& members, std::string_view id);
// Whether the device is in the group as a device of the account `id`.
bool device_in(const std::vector<mls::MemberIdentity>& members, std::string_view id,
               const PeerKey& device);

// Moves the call updates queued since the queue held `mark` of them to the end of `out`.
void take_call_updates(Client& client, std::size_t mark, std::vector<ClientEvent>& out);

}  // namespace corvane::client::calls
