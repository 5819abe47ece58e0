// The history backup: an encrypted copy of the account's message history on its homeserver.
//
// The history goes up as numbered segments: now and then a full snapshot of the whole history
// export, in between small segments of the history lines logged since. Segments are encrypted
// under a key derived from the account key, so every device of the account can read them;
// turning the backup on also leaves the account key on the server wrapped under a passphrase,
// so that the passphrase alone opens the backup. One device makes the backups at a time: the
// one the account data's backup pointer names, which every upload moves to the uploader.
//
// Promises: a segment's plaintext is whole JSON lines of at most 1 MiB, unless a single line
// is longer; seqs only grow and the client never deletes a segment; an upload failure never
// loses a pending line and a failed snapshot leaves the incremental state as it was. The
// pointer names a snapshot's piece only once the whole snapshot is up, so one cut short by a
// failure or a quit is made again by the next upload.
//
// Threads: called under the account's core mutex; every call blocks on the server, a large
// snapshot for as long as all its pieces take.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::backup {

// Turns the backup on: checks the passphrase's strength (the handle and its first label count
// as easy to guess), stores the passphrase wrap of the account key, makes a first snapshot and
// saves the profile.
void enable_backup(Client& client, std::string_view passphrase);

// Stores a new passphrase wrap of the held account key; nothing local changes.
void change_passphrase(Client& client, std::string_view passphrase);

// Removes the passphrase wrap, drops the pending lines and the backup pointer. The segments
// already on the server stay there.
void disable_backup(Client& client);

// Uploads what is pending at once (a snapshot when there is no backup yet) and saves the
// profile; fails with "the backup is off" when it is.
void backup_now(Client& client);

// Uploads the pending lines when they reach 1 MiB or a day has passed since the last upload
// (at once when `forced`), as a snapshot every 30 segments. Answers whether anything was
// uploaded. A pointer naming another device turns this device's backup off. The caller saves
// the profile.
bool refresh_backup(Client& client, bool forced);

// Uploads the whole history export, in pieces of at most 1 MiB, after the highest segment the
// server lists, and then moves the backup pointer to its last piece; then nothing is pending
// any more. It doesn't look at whether the backup is on.
void snapshot(Client& client);

// Encrypts and uploads one segment and moves the backup pointer to it.
void upload_segment(Client& client, std::uint64_t seq, std::span<const std::uint8_t> plaintext,
                    bool snapshot_mark);

struct SegmentInfo {
  std::uint64_t seq = 0;
  bool snapshot = false;
  bool operator==(const SegmentInfo&) const = default;
};

// The segments the server lists, in its order.
std::vector<SegmentInfo> list_segments(Client& client);

// Cuts text into pieces of whole lines of at most `max` bytes each; a longer line is a piece
// of its own, and the empty text is one empty piece.
std::vector<std::string> split_lines(std::string_view text, std::size_t max);

// The key the segments are encrypted under, the same on every device of the account.
crypto::Secret backup_key(const crypto::Secret& account_key);

}  // namespace corvane::client::backup
