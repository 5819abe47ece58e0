// Message objects: a stored message as the interface shows it, with handles looked up afresh
// (so a contact's changed handle shows in old messages too), reactions grouped per emoji with
// the account's own part marked, and files and link previews as small item lists.
//
// Threads: pure conversions of a client the caller holds; they never fail on content.
#pragma once

#include <map>
#include <set>
#include <string>

#include "core/app/core.h"

namespace corvane::app {

Json message_json(const client::Client& client, const client::Message& message);

// One {"emoji", "count", "mine", "who"} object per emoji of the map, in the map's order.
Json reactions_json(const std::map<std::string, std::set<std::string>>& reactions,
                    const client::Client& client);

}  // namespace corvane::app
