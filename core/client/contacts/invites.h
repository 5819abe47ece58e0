// Invite codes: made on the homeserver, handed out as "@{handle}::{code}".
//
// Threads: called under the account's core mutex; blocks on the server.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/client/mod.h"

namespace corvane::client::contacts {

// POST "invites/create" with `public` (and `uses` when given); answers the invite text.
// Nothing is stored or saved.
std::string create_invite(Client& client, std::optional<std::uint64_t> uses, bool public_code);

}  // namespace corvane::client::contacts
