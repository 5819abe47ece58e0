// The client's own inbox pass, run the way the background pump runs it, for end-to-end tests:
// every item goes through the real dispatcher and housekeeping, never a test's own loop.
//
// Used from the test's thread only.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::test {

// One pull pass (`client::sync_inbox` with poll); answers its events.
std::vector<client::ClientEvent> sync_once(client::Client& c);

// Pull passes over every client in turn, round after round, until a round in which no
// client's inbox held an item (at most `rounds` rounds; more throws). Answers each client's
// events of all its passes, in the clients' order.
std::vector<std::vector<client::ClientEvent>> sync_until_quiet(
    const std::vector<client::Client*>& clients, std::size_t rounds = 8);

// The items waiting in the client's inbox, nothing acknowledged.
json::Array inbox_items(client::Client& c);

// The notes of a chat (its local system lines), in order.
std::vector<std::string> notes_of(const client::Client& c, const std::string& key);
// Whether the chat holds that note.
bool has_note(const client::Client& c, const std::string& key, std::string_view text);

// The notes a list of events holds, in order.
std::vector<std::string> notes_of(const std::vector<client::ClientEvent>& events);

}  // namespace corvane::test
