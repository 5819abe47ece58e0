// Commits through a group's hub, and this device's leave proposals.
//
// Every change to a group is a commit the hub orders. A commit the hub takes is merged and
// recorded in the chat's list of applied commits; one it refuses is dropped. A lost race
// ("stale-epoch": someone else's commit got there first) is told apart from a refusal by the
// hub's code, so the caller can catch up and try again.
//
// Threads: called under the account's core mutex; blocks on the server.
#pragma once
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::groups {

// The group's chat: the first in key order whose group is this one.
std::optional<ChatKey> chat_of_group(const Client& client, std::span<const std::uint8_t> group);

// A commit of the group applied or taken by the hub: the chat is in step again (no failed
// send, unsent commit or undecided commit pending) and the commit is remembered, one entry
// per epoch, the newest 64 kept.
void record_applied(Chat& chat, std::uint64_t epoch, std::span<const std::uint8_t> commit);

// Whether a failed send lost the race to another member's commit.
bool is_stale_epoch(const Error& error);

// What a group was before this device's own commit, read while the commit is staged: its
// members, and who proposed each pending removal the commit folds in (removed → proposer).
struct OwnCommitBefore {
  std::vector<mls::MemberIdentity> members;
  std::map<std::string, std::string> proposers;
};
OwnCommitBefore own_commit_before(Client& client, std::span<const std::uint8_t> group);

// This device's own commit was merged, on the hub's "sent" or on its relayed echo: the chat
// gets what any applied commit brings (`commit_applied`), with this account as committer and
// every removal it didn't fold in from someone's proposal counted as its own. The chat always
// gets a `chat-event`.
void own_commit_applied(Client& client, std::span<const std::uint8_t> group, std::uint64_t epoch,
                        std::span<const std::uint8_t> commit, const OwnCommitBefore& before,
                        std::vector<ClientEvent>& events);

// Sends the commit (`chats::send_commit`); on success records it and writes what it changed
// (`own_commit_applied`), whose events go to `events`, or to the client's queue without one.
// A failure other than a lost race marks the chat's `fail_since`.
std::vector<mls::MemberIdentity> commit_via_hub(Client& client, std::span<const std::uint8_t> group,
                                                mls::CommitOutput bundle,
                                                const std::vector<std::string>& welcome_to,
                                                std::vector<ClientEvent>* events = nullptr);

// Housekeeping for commits whose send had no clear answer (`Chat::unsent`): each is sent
// again while it is still staged. The hub takes it (merged), refuses it (dropped), or answers
// "stale-epoch", and then a catch-up applies whichever commit the hub has for that epoch,
// this one or another member's, and the staged commit is gone either way. Only a send whose
// outcome is again unknown leaves it for the next pass.
void settle_unsent(Client& client, std::vector<ClientEvent>& events);

json::JsonValue hub_message_json(std::string_view kind, std::string_view mls_kind,
                                 const std::set<std::string>& recipients,
                                 std::span<const std::uint8_t> group, std::uint64_t epoch,
                                 std::span<const std::uint8_t> message);

void send_leave(Client& client, std::span<const std::uint8_t> group);

}  // namespace corvane::client::groups
