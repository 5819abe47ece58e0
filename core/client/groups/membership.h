// The membership commit every group operation that changes who is in a group goes through,
// and the group-meta content that tells every member a group's name, topic and picture.
//
// A membership commit adds the devices of some key packages, removes some devices and folds
// in the Remove proposals the group holds, carries the next epoch's extension when it
// changed, and goes to the group's hub. It doesn't retry: a refusal is the caller's failure.
//
// Threads: called under the account's core mutex; blocks on the hub. Neither saves the
// profile; the operations that call them do.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::groups {

// One change to the next extension's admins: the person appended (`on`) or taken out, or,
// with `only`, made the one admin in place of all others (an admin handing the group on).
struct AdminChange {
  std::string who;
  bool on = true;
  bool only = false;
};

void membership_commit(Client& client, std::span<const std::uint8_t> group,
                       const std::vector<Bytes>& key_packages,
                       const std::vector<mls::MemberIdentity>& removals,
                       const std::optional<AdminChange>& admin_change = std::nullopt);

// The same commit with one more change to the next extension, made after it has been
// settled and before it is compared with the current one (the housekeeping's approved add
// carries its approval this way).
void membership_commit_adjusted(Client& client, std::span<const std::uint8_t> group,
                                const std::vector<Bytes>& key_packages,
                                const std::vector<mls::MemberIdentity>& removals,
                                const std::function<void(mls::GroupExtension&)>& adjust);

// Who is in a group around a commit from the leaves `members` that adds the devices `added`
// and removes `removals` and every device the group's Remove proposals (`pending`) name: the
// MLS layer folds those proposals into any commit, so their devices are gone after it too.
struct MembershipAfter {
  std::set<std::string> before;  // people now
  std::set<std::string> after;   // people after the commit
  std::size_t devices = 0;       // member leaves after the commit
};
MembershipAfter membership_after(const std::vector<mls::MemberIdentity>& members,
                                 const std::vector<mls::CommitRemoval>& pending,
                                 const std::vector<mls::MemberIdentity>& removals,
                                 const std::vector<mls::MemberIdentity>& added);

// Refuses, with the composed "a group has at most {} people and {} devices", a commit that
// leaves a group chat (`current.kind` "group") with more than `max_people` people or
// `max_devices` devices; a direct chat isn't counted.
void check_group_size(const mls::GroupExtension& current, const MembershipAfter& change);

// The extension a membership commit from `epoch` carries once the people `before` have
// become `after`: adjusted to who stays, expired approvals pruned, the carried approval
// cleared, the admin change applied, and admins only among `after` (the longest-standing
// member when none is left). Pure but for the clock `prune_used` reads.
mls::GroupExtension next_membership_extension(const mls::GroupExtension& current,
                                              const std::set<std::string>& before,
                                              const std::set<std::string>& after,
                                              std::uint64_t epoch,
                                              const std::optional<AdminChange>& admin_change);

// Sends the "group-meta" content of the chat that holds the group (the first in chat-key
// order) to the group; nothing when no chat holds it.
void send_group_meta(Client& client, std::span<const std::uint8_t> group);

}  // namespace corvane::client::groups
