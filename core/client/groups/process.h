// Applying commits the hub delivered: the rules check, freezing a group on a rule break,
// waiting on a commit that can't be checked yet, notes about who joined, left or changed
// role, and catching up on commits this device missed.
//
// Threads: called under the account's core mutex; blocks on chain fetches and the hub.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::groups {

// Applies one commit of the group's current epoch under the group rules. A rule break
// freezes the group's chat and is no failure; a commit that can't be checked yet throws
// `Undecided`. A relayed copy of this device's own pending commit (whose send had no clear
// answer) is merged: the hub took it.
void process_commit(Client& client, std::span<const std::uint8_t> group,
                    std::span<const std::uint8_t> commit, std::uint64_t commit_time,
                    std::vector<ClientEvent>& events);

// What every commit this device applied brings to the group's chat, whoever made it: the
// commit recorded, people without a `Peer` queued for device sync (newcomers' accounts
// fetched first), add requests of newcomers marked "added", and the membership notes.
// `removals`: removed identity → who proposed it. Nothing when the group has no chat.
void commit_applied(Client& client, std::span<const std::uint8_t> group, std::uint64_t epoch,
                    std::span<const std::uint8_t> commit,
                    const std::vector<mls::MemberIdentity>& before,
                    const std::set<std::string>& after, const std::string& committer,
                    const std::map<std::string, std::string>& removals,
                    std::vector<ClientEvent>& events);

std::optional<ClientEvent> membership_notes(Client& client, std::span<const std::uint8_t> group,
                                            const std::vector<mls::MemberIdentity>& before,
                                            const std::string& committer,
                                            const std::map<std::string, std::string>& removals);

// A commit for an epoch already passed: when it differs from the one applied then, the hub
// gave members different changes for the same step, and the group stops being followed.
void detect_fork(Client& client, std::span<const std::uint8_t> group, std::uint64_t epoch,
                 std::span<const std::uint8_t> commit, std::vector<ClientEvent>& events);

std::optional<ClientEvent> left_elsewhere(Client& client, std::span<const std::uint8_t> group,
                                          const std::string& proposer);

// Fetches the group's commits after its epoch from its hub and applies each, receipt checked,
// until none is left (at most 16 rounds). A 410 answer marks this device as fallen behind; an
// answer of more than 1,024 commits is refused before any is applied.
void catch_up(Client& client, std::span<const std::uint8_t> group,
              std::vector<ClientEvent>& events);

}  // namespace corvane::client::groups
