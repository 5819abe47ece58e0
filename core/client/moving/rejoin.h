// Re-joining the account's chats as a new device, for a device that fell too far behind to
// catch up with its groups.
//
// `rejoin_as_new_device` replaces this device in the account's chain by a fresh key (same
// name), throws away its MLS state, detaches every chat from its group and signs in again, so
// that the account's other devices and the chats' members take it in as a new device. The
// chain changes first: when a later step fails, the device is already the new one there.
//
// Throwing away every group is drastic, and the only trigger is what a server says (an inbox
// gap or a trimmed commit history). So `weigh_fell_behind` asks for that evidence on two passes
// at least `rejoin_confirm_after` seconds apart, with no clean pass between them, and lets a
// device re-join at most once every `rejoin_at_most_every` seconds.
//
// Threads: called under the account's core mutex; blocks on the homeserver.
#pragma once

#include <cstdint>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::moving {

inline constexpr std::uint64_t rejoin_confirm_after = 300;
inline constexpr std::uint64_t rejoin_at_most_every = 86'400;

// What one pass's evidence leads to.
enum class FellBehind : std::uint8_t {
  nothing,  // no evidence, evidence seen for the first time, or not yet confirmed
  held,     // confirmed, but the device re-joined less than a day ago (told once)
  rejoin,   // confirmed: re-join now
};

// Weighs one pass (`evidence`: the pass found an inbox gap or a trimmed commit history) at
// the corrected time `now`, updating the client's `fell_behind_since` and the once-only mark
// of the held-back notice. A clean pass clears `fell_behind_since`. `held` is answered once per
// stretch of evidence; `rejoin` clears `fell_behind_since` (the next re-join needs new proof).
FellBehind weigh_fell_behind(Client& client, bool evidence, std::uint64_t now);

// The first step of the housekeeping after a pass: takes (and clears) `inbox_gap`, weighs it,
// and re-joins when that is due. A failed re-join becomes an account alert; a held one the
// notice that says so.
void rejoin_if_fell_behind(Client& client, std::vector<ClientEvent>& events);

// Replaces this device by a new one on the account's chain and in its chats. Fails, changing
// nothing, when the chain can't be read, this device isn't on it any more ("this device isn't
// on the account anymore: …") or the entry is refused; a failure after that leaves the
// device new on the chain with whatever local steps were done.
//
// The fresh key is saved as the client's `pending_rotation` before the entry goes out, and
// stays there while the entry's fate is unknown; `settle_rotation` decides it.
void rejoin_as_new_device(Client& client);

// Settles a re-join cut short once its chain entry may have gone out (`pending_rotation`
// set): when the account's chain lists the fresh key, the re-join is finished with it (the
// device becomes the new one, signs in, uploads key packages) and true is answered; when it
// doesn't, the fresh key is dropped, the old one kept, and false is answered. Without a
// pending rotation it does nothing and answers false. A chain that can't be read fails it,
// leaving the rotation pending. Saves what it changed.
bool settle_rotation(Client& client);

// Forgets a pending rotation, wiping its seed.
void drop_rotation(Client& client);

}  // namespace corvane::client::moving
