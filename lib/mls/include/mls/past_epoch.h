// The epoch a group has just left, kept after the group moves on so that a commit someone
// presents as one made in that epoch can be told from a forgery: it must decrypt under that
// epoch's handshake keys and carry the signature of a leaf that was a member then.
//
// Only the epoch right before the current one is kept, and only when the caller keeps it: it
// marks each epoch's start (`mark_epoch_start`, once the group entered it) and keeps the epoch
// just before a merge (`keep_past_epoch`). What is kept is the epoch's GroupContext and public
// tree, its sender data secret and its secret tree as the epoch began: a store that holds it
// can still read what was sent in that one epoch. No private key of the tree is kept.
//
// Nothing here locks; same rules as group.h.
#pragma once

#include <cstdint>
#include <span>

#include "mls/framing.h"
#include "mls/group.h"
#include "mls/store.h"

namespace mls {

// Keeps the group's current epoch as its past one, replacing what was kept before. Throws
// UnknownGroup when the store holds no such group; does nothing for a group this member left.
void keep_past_epoch(Store& store, std::span<const std::uint8_t> group_id);

// Copies the group's secret tree as it is now, at the start of its current epoch, for
// `keep_past_epoch`; without it the tree as it stands then is kept.
void mark_epoch_start(Store& store, std::span<const std::uint8_t> group_id);

// Drops what was kept of the group's past epoch and of its current epoch's start.
void forget_past_epoch(Store& store, std::span<const std::uint8_t> group_id);

// The member who made `message`, which must be a commit of `group_id` in `epoch`, the epoch
// kept, which is the one right before the group's current epoch. Throws ProtocolError when it
// isn't that: nothing kept for that epoch, a message of another group or epoch, not a
// PrivateMessage, not a commit, a sender that wasn't a member, a signature that doesn't
// verify; DecodeError for malformed bytes. Writes nothing: the generation it reads stays
// available.
Member past_epoch_committer(const Store& store, std::span<const std::uint8_t> group_id,
                            std::uint64_t epoch, const MLSMessage& message,
                            const SenderRatchetConfig& sender_ratchet = {});

}  // namespace mls
