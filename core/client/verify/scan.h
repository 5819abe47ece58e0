// Verifying a contact by scanning the QR code their app shows: it holds their identity ID.
//
// Threads: called under the account's core mutex; the chain read blocks on the server.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::verify {

// The text, trimmed of white space at both ends, when it has the form of an identity ID
// ("qd:" and 24 characters of a-z and 2-7); none for anything else.
std::optional<std::string> parse_qr_text(std::string_view text);

// Whether the scanned text is the identity ID of the direct chat's contact. When it is, the
// contact is recorded as verified (a failed chain read changes nothing), the chat's round is
// dropped and the profile saved; another account's ID changes nothing. A text that isn't a
// Corvane QR code at all is refused.
bool verify_scanned(Client& client, std::string_view chat, std::string_view scanned);

}  // namespace corvane::client::verify
