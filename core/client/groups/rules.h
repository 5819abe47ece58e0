// The group rules: what every device checks in every commit it receives before applying it,
// and the one way every device builds the next epoch's group extension so that the rules
// accept it.
//
// A group's policy lives in its `quendary_group` extension:
//   kind      "group" for a group chat; anything else is a direct chat
//   hub       the server that orders the group's commits
//   admins    the admins, in the order the commits that changed them kept
//   since     per person, the epoch from which they are a member
//   replaces  the group this one re-creates, if any
//   used      the join approvals already used: request ID (base64url) -> the approval's expiry
//   approval  the approval a member who isn't an admin carries in the commit adding a person
//
// Verdicts. A commit that breaks a rule is refused with a composed `Error` naming the rule
// (what commit processing takes as a broken rule, see `rule_broken`). A check that can't be
// made yet, because an account's devices can't be looked up, is refused with `Undecided`.
// Anything else (a malformed record) passes through as the layer below raised it. Every
// time-dependent rule uses the time of the hub's commit receipt, never this device's clock.
//
// Threads: called under the account's core mutex, inside the MLS layer's processing of a
// commit; the checks block on chain fetches.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/client/mod.h"

namespace corvane::client::groups {

// The most people, and the most devices, a group chat may hold.
inline constexpr std::size_t max_people = 25;
inline constexpr std::size_t max_devices = 250;

// A broken rule: an ordinary `Error` whose text is marked as composed, which is how commit
// processing and the after-sync housekeeping tell a refusal from any other failure.
Error rule_broken(std::string text);

// A commit or an approval that can't be judged now because an account's devices couldn't be
// looked up. It carries the lookup's failure unchanged; the commit is tried again later.
class Undecided : public Error {
 public:
  explicit Undecided(Error cause) : Error(std::move(cause)) {}
};

// Nothing when the staged commit keeps the group's rules; else `rule_broken`, `Undecided` or
// the failure of a record's reader. Added devices and leaves given a new node (the committer's
// path leaf, Update proposals) must be devices of their accounts around the commit time, and a
// new node keeps its leaf's account. Changes nothing of the group; may fetch and store
// account chains. `commit_time` is the `ts` of the hub's commit receipt.
void check_group_rules(Client& client, std::uint64_t commit_time,
                       const mls::IncomingCommit& commit);

// The extension a commit from `epoch` should carry once `before` has become `after` (sets of
// identity IDs): newcomers are members from epoch + 1, leavers drop out of `since` and
// `admins`, and a group left without admins gets its longest-standing member as admin.
// A direct chat's extension is copied unchanged. Pure.
mls::GroupExtension copy_group_record(const mls::GroupExtension& current,
                                      const std::set<std::string>& before,
                                      const std::set<std::string>& after, std::uint64_t epoch);

// Drops the `used` entries that expired an hour or more before `now`; the first form reads
// the corrected clock.
void prune_used(mls::GroupExtension& extension);
void prune_used(mls::GroupExtension& extension, std::uint64_t now);

// Nothing for a PNG, JPEG, WebP or GIF of 1 to 262,144 bytes; else a literal `Error`.
void check_group_picture(std::string_view mime, std::span<const std::uint8_t> data);

// What a "group-meta" content says about the chat's picture.
struct PictureUnchanged {
  bool operator==(const PictureUnchanged&) const = default;
};
struct PictureRemoved {
  bool operator==(const PictureRemoved&) const = default;
};
using PictureChange = std::variant<PictureUnchanged, PictureRemoved, GroupPicture>;

// Reads the content's `avatar`: absent (or not an object content) leaves the picture as it
// is, null removes it, an object {mime, data} sets it after the picture rule. Fails with the
// JSON layer's text for a missing member or the picture rule's text.
PictureChange read_group_picture(const json::JsonValue& content);

}  // namespace corvane::client::groups
