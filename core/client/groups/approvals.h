// Join approvals: an admin's signed consent that a member who isn't an admin may add one
// person to a group chat.
//
// An approval is a signed record of type "add-approval", made by one device of the approving
// admin and naming that device's key in `k`. It is good for one add, for the group and
// person it names, until its expiry; a group remembers the approvals already used in its
// extension's `used` map. Every device applies the same `check_approval` to an approval,
// the requester's before it commits the add and every member's when the commit arrives.
//
// Threads: called under the account's core mutex; the check blocks on chain fetches.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::groups {

// How long an approval lasts from the moment it is made.
inline constexpr std::uint64_t approval_lifetime = 604'800;  // 7 days

// The body of an "add-approval" record.
struct ApprovalBody {
  Bytes group;    // the 32-byte group ID
  Bytes request;  // the 16-byte ID of the add request it answers
  std::string who;
  std::string by;
  std::uint64_t epoch = 0;  // the group's epoch when it was made
  std::uint64_t exp = 0;    // Unix seconds
};

// Signs the body as an "add-approval" under the device key, which the record names in `k`.
signed_::SignedRecord sign_approval(const ApprovalBody& body, const crypto::Secret& device);

// Whether `approval` lets `who` be added to the group at `epoch`, judged against the
// extension the group has (never one a commit brings) at time `now`. Nothing when it holds;
// otherwise a composed `Error` naming what is wrong with it, the JSON layer's error for a
// malformed body, or `Undecided` when the admin's devices can't be looked up. Fetches the
// admin's chain when it wasn't fetched since `now`.
void check_approval(Client& client, std::span<const std::uint8_t> group_id,
                    const mls::GroupExtension& extension, const signed_::SignedRecord& approval,
                    std::string_view who, std::uint64_t epoch, std::uint64_t now);

}  // namespace corvane::client::groups
