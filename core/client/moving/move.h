// Moving the account to another homeserver.
//
// A move keeps the identity ID, the chain, the contacts and the groups; only the home and the
// handle change. It is two-sided and has to survive being stopped anywhere:
//
//   check passed ──► recorded ──► appended ──► finished
//   (nothing kept)   (PendingMove  (old home holds   (new home took the account,
//                     saved)        the move entry)   client switched over)
//
// `move_account` asks the new server whether it would take the account before anything is
// kept, then saves the `PendingMove` before it appends the move entry on the old home, so
// that from then on `finish_move` (finish.h) decides at every sign-in: no move entry on the
// old home means the move didn't happen and the record is dropped; a move entry means the
// registration on the new server is done (again, if need be) and the client switched.
//
// Threads: called under the account's core mutex; blocks on both servers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::moving {

// Moves the account to the server at `server_url` under the handle made of `name` and the
// server's handle domain. Without `invite` (or with a blank one) the server document's offered
// invite is used.
void move_account(Client& client, std::string_view server_url, std::string_view name,
                  const std::optional<std::string>& invite);

// The body of a move's "register" request: the chain (`entries`, oldest first, ending with
// the move entry), a "move" record signed by this device naming the new server, the chain's
// head, the contacts and the groups the new server is to carry over, and the invite; with
// `check`, the server only answers whether it would take the account.
json::JsonValue move_notice(Client& client, const identity::Chain& entries,
                            std::string_view server_name, std::string_view invite, bool check);

// The wrapped account keys of an old home's "account/keys" answer that may go to the new
// home: only items that read as a wrapped 16-byte account key of a known kind, each written
// afresh, at most 16 of them. Anything else is left behind.
json::Array carried_keys(const json::JsonValue& answer);

}  // namespace corvane::client::moving
