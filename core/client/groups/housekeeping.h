// The commits no user action makes: the add of a person an admin approved, made by the
// requester's own device after a sync.
//
// A member who isn't an admin asks for an add; an admin's approving answer leaves a signed
// approval in the chat's `approvals`. The housekeeping's pass goes over those, checks each
// approval with an hour of it to spare, claims the person's key packages and commits the add
// with the approval carried in the extension and its request marked used, so every device can
// check it. An item the rules refuse is dropped with a note; one that can't be done yet stays
// for a later pass. A person who has no key packages yet isn't asked for them at every pass:
// the wait before the next try starts at a minute and doubles up to an hour.
//
// Threads: called under the account's core mutex, inside the after-sync housekeeping; blocks
// on the server and the hub.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::groups {

// The approval a commit carries, and the `used` entry it makes: request message ID → exp.
struct ApprovalEntry {
  std::string request;
  json::JsonValue approval;
  std::uint64_t exp = 0;
};

// The membership commit adding the devices of `key_packages`, whose next extension carries
// the approval and marks its request used. Writes no note and doesn't save; the commit's and
// the hub's failures come back unchanged.
void commit_pending_changes(Client& client, std::span<const std::uint8_t> group,
                            const std::vector<Bytes>& key_packages, const ApprovalEntry& entry);

// The waits between tries of an add whose person has no key packages yet.
inline constexpr std::uint64_t first_add_retry = 60;
inline constexpr std::uint64_t last_add_retry = 3600;

// The wait after a try that found no key packages, given the wait before it (0 at the
// first): a minute, then twice the last, at most an hour.
std::uint64_t next_add_retry(std::uint64_t last_delay);

// The housekeeping's pass over every chat's approved add requests, chats in key order and
// requests in ID order. Its chat events go to `events`. Never fails.
void complete_approved_adds(Client& client, std::vector<ClientEvent>& events);

}  // namespace corvane::client::groups
