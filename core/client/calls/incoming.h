// Incoming call signals: what each received signal means for this device.
//
// Threads: under the account's core mutex, inside the inbox or stream processing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::calls {

// `from` and `sender_device` are the sender as MLS authenticated it, never members of the
// content. Answers the call updates for the interface; throws for a signal that fails the
// receiver's checks.
std::vector<ClientEvent> handle_call_signal(Client& client, const std::string& chat,
                                            const std::string& from, bool from_own_account,
                                            const PeerKey& sender_device,
                                            const json::JsonValue& content);

// Keeps the record of the call going on in a group chat up to date with a signal from a device
// of another account: fresh rings and accepts (at most 6 hours old by `ts`) add their device,
// hang-ups take it out, and the record goes with its last participant. Where two calls compete
// the smaller call ID is kept. Answers whether a participant was added or removed.
bool update_call_maps(std::map<std::string, OngoingCall>& ongoing, const std::string& chat,
                      const std::string& from, const PeerKey& sender_device, const CallId& call,
                      std::string_view op, std::uint64_t ts, std::uint64_t now);

// Adds a remote device of the account `identity` to the current call, starting the engine when
// it isn't running; `this_device_offers` makes this side send the first offer. Nothing when
// there is no call or the device is in it already; "that device isn't in the group" when MLS
// doesn't list it under that account.
void add_peer(Client& client, const PeerKey& device, const std::string& identity,
              bool this_device_offers);

}  // namespace corvane::client::calls
