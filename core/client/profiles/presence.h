// Presence: this account's state and status as its homeserver passes them to its contacts,
// and the contacts' presence as their frames arrive on the live stream.
//
// The presence the user chose is stored in the profile and can be sent again unchanged;
// automatic changes (idle, say) are sent without touching it. Frames are kept only for
// contacts, their statuses cleaned as card names are, and a frame naming a card version
// newer than the cached card fetches that card, at most once per version.
//
// Threads: under the account's core mutex; `set_presence`, `resume_presence` and a frame that
// fetches a card block on the server.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/client/mod.h"
#include "core/json/json.h"

namespace corvane::client::profiles {

// The longest status message, in characters.
inline constexpr std::size_t max_status = 128;

// "available", "online", "away", "busy" or "offline", exactly.
bool is_presence_state(std::string_view state);

// Sends the presence (POST "presence"); unless `automatic`, it also becomes the stored
// presence and the profile is saved. Fails with "presence is available, online, away, busy,
// or offline", "a status message is at most 128 characters" (after trimming), or the
// server's refusal, in which case nothing is stored.
void set_presence(Client& client, std::string_view state, std::string_view status, bool automatic);

// Sends the stored presence again, as an automatic change.
void resume_presence(Client& client);

// Applies one presence frame from the stream. Fails only for a frame whose `id` or `state`
// isn't text; a frame for the own account, for anyone who isn't a contact, or with an
// unknown state is passed over. Gives the presence event of the contact otherwise.
std::optional<ClientEvent> apply_presence_frame(Client& client, const json::JsonValue& frame);

}  // namespace corvane::client::profiles
