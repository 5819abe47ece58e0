// Finishing an account move, and the two small operations it shares with the rest of the
// client.
//
// `finish_move` settles a recorded move (see move.h) one way or the other. The old home's
// chain decides: without the move entry the move never happened and the record is dropped;
// with it the account is registered on the new server (a registration the new server already
// took, whose answer was lost, is answered the same way again) and the client switches there.
// The record stays in the profile until every step after the registration is done, so a
// device stopped in between takes the whole finish up again at its next sign-in; by then the
// profile may already name the new home, whose chain holds the move entry as well.
//
// Threads: called under the account's core mutex; blocks on both servers.
#pragma once

#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::moving {

// True when it completed a move (signed in at the new home, saved); false when none was
// pending or the old home doesn't hold the move entry, which drops the record.
bool finish_move(Client& client);

// The text as a local note in every chat, in key order. Doesn't save.
void note_all_chats(Client& client, std::string_view text);

// A fresh full snapshot of the history backup, then the profile saved. Fails with "the backup
// is off" when it is.
void snapshot_if_on(Client& client);

}  // namespace corvane::client::moving
