// Update objects: how the core tells the interface what happened in an account.
//
// Every queued `ClientEvent` becomes one flat object whose "kind" names the event; lists keep
// the queue's order, one object per event, duplicates included.
//
// Threads: pure conversions; a note's text also goes to the diagnostics log, which guards
// itself.
#pragma once

#include <vector>

#include "core/app/core.h"

namespace corvane::app {

Json update_to_json(client::ClientEvent event);
Json updates_to_json(std::vector<client::ClientEvent> events);  // a JSON array

}  // namespace corvane::app
