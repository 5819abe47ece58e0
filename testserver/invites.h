// Contact invite codes: the codes an account hands out so that others may ask to become its
// contacts (invites/create), and the checks contact requests and profile cards make of them.
//
// An account may hold any number of codes, of which at most one is public: a new public code
// replaces the old one, which stops working. A code without a use limit never runs out.
//
// Main-loop thread only, inside the request's transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "testserver/db.h"

namespace corvane::testserver {

// Whether `code` is one of `account`'s codes with uses left.
bool invite_is_live(Db& db, std::string_view account, std::string_view code);

// Counts one use of a live code.
void use_invite(Db& db, std::string_view code);

// The account's live public code, if it has one.
std::optional<std::string> public_invite(Db& db, std::string_view account);

}  // namespace corvane::testserver
