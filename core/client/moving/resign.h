// Confirming the account's recent changes with the recovery code.
//
// Moves and added devices that only a device signed stay unconfirmed until the recovery key
// signs an entry after them. `resign_summary` lists them for the settings screen; `resign`
// appends an entry signed with the current recovery key that commits to the next one.
//
// Threads: called under the account's core mutex; blocks on the homeserver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::moving {

// One unconfirmed change: its sentence and the time of the entry that made it.
struct UnconfirmedChange {
  std::string text;
  std::uint64_t ts = 0;
  bool operator==(const UnconfirmedChange&) const = default;
};

// The moves ("Your move to {home}") and added devices ("Adding the device \"{name}\"") since
// the recovery key last signed, oldest first; removed devices and handle changes aren't
// listed.
std::vector<UnconfirmedChange> resign_summary(Client& client);

// Signs the next entry with the recovery key of the chain's generation and saves. Words of
// another code fail with "those words don't match this account's recovery code", nothing
// appended.
void resign(Client& client, std::string_view words);

}  // namespace corvane::client::moving
