// Commits through a group's hub, and this device's leave proposals.
//
// Every change to a group is a commit the hub orders. A commit the hub takes is merged and
// recorded in the chat's list of applied commits; one it refuses is dropped. A lost race
// ("stale-epoch": someone else's commit got there first) is told apart from a refusal by the
// hub's code, so the caller can catch up and try again.
//
// Threads: called under the account's core mutex; blocks on the server.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::groups {

// The group's chat: the first in key order whose group is this one.
std::optional<ChatKey> chat_of_group(const Client& client, std::span<const std::uint8_t> group);

// A commit of the group applied or taken by the hub: the chat is in step again (no failed
// send or undecided commit pending) and the commit is remembered, one entry per epoch, the
// newest 64 kept.
void record_applied(Chat& chat, std::uint64_t epoch, std::span<const std::uint8_t> commit);

// Whether a failed send lost the race to another member's commit.
bool is_stale_epoch(const Error& error);

std::vector<mls::MemberIdentity> commit_via_hub(Client& client, std::span<const std::uint8_t> group,
                                                mls::CommitOutput bundle,
                                                const std::vector<std::string>& welcome_to);

json::JsonValue hub_message_json(std::string_view kind, std::string_view mls_kind,
                                 const std::set<std::string>& recipients,
                                 std::span<const std::uint8_t> group, std::uint64_t epoch,
                                 std::span<const std::uint8_t> message);

void send_leave(Client& client, std::span<const std::uint8_t> group);

}  // namespace corvane::client::groups
