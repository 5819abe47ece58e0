// Bringing the account's message history back from the encrypted backup segments on the
// homeserver.
//
// A device that holds the account key restores without a passphrase; given the backup
// passphrase, the "passphrase" wrap on the server yields the key first (and replaces any held
// one). The restore reads the segments from the newest full snapshot onward, joins their
// plaintexts and hands them once to the history import, whose count of imported messages is
// the result.
//
// The server's listing is not trusted for its order: segments are read in ascending seq,
// starting at the newest snapshot-marked seq (or the lowest seq when none is marked), each
// seq once. The history is only continuous while the seqs are, so reading stops at the first
// gap: what came before it is imported, nothing after it, and the gap is reported like a
// missing newest part. The notice "Part of your backup is missing: …" is queued whenever the
// last segment read is older than what the account data's backup pointer or the listing itself
// claims (or nothing was read although the pointer names a segment); the restore goes on.
//
// The restore never uploads, never changes the backup state and doesn't save the profile
// itself (the import does when it runs). Any failure before the import leaves the chats as
// they were.
//
// Threads: under the account's core mutex; blocks on the server, and holds every segment in
// memory until the single import.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/client/mod.h"

namespace corvane::client::backup {

// Fails with "enter your backup passphrase" before any request when no passphrase is given
// and no key is held; on the passphrase path with "there's no backup passphrase on this
// account", "the backup's passphrase settings are missing" or "that passphrase doesn't open
// your backup" (the held key stays); with "backup segment {} doesn't decrypt: the server
// changed or moved it" for a segment that doesn't open (nothing is imported). Errors of the
// account-data fetch, the listing, the requests and the import are passed on unchanged.
std::uint64_t restore_backup(Client& client, const std::optional<std::string>& passphrase);

}  // namespace corvane::client::backup
