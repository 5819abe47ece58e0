/*
 * Opens a profile into the core and drives the open client: inbox sync, call ticks and hanging up
 * at the end. Only `open_profile` fills `core.client` here; the others do nothing, or answer an
 * empty list, while it is unset.
 */
#include "core/app/session.h"

#include <system_error>

#include "core/app/me.h"
#include "core/app/updates.h"
#include "core/client/calls/commands.h"
#include "core/client/calls/tick.h"
#include "core/client/inbox.h"
#include "core/client/store/encrypt.h"
#include "core/client/store/store.h"
#include "core/diag.h"

namespace corvane::app {

CommandResult open_profile(AppCore& core) {
  try {
    // Also for a folder without "state.json": a waiting link's file is a profile file too.
    client::store::finish_encrypting(core.folder);
    std::error_code ec;
    if (!std::filesystem::exists(core.folder / "state.json", ec) || ec) {
      core.open_failure.reset();
      return CommandResult::value(nullptr);
    }
    client::Client loaded = client::store::load_profile(core.folder);
    // Loading and building the answer come before the old client is dropped, so an `Error` from
    // either leaves that client in place.
    Json me = me_json(loaded);
    core.client.reset();
    core.client.emplace(std::move(loaded));
    core.open_failure.reset();
    return CommandResult::value(std::move(me));
  } catch (const Error& e) {
    core.open_failure = e.message();
    return CommandResult::error(e.message());
  }
}

Json sync_once(AppCore& core) {
  if (!core.client) return Json::array();
  return updates_to_json(client::sync_inbox(*core.client, !core.stream_open));
}

void end_call(AppCore& core) {
  if (!core.client || !core.client->call_state.record) return;
  // The program is ending, so an `Error` from the hang-up is logged rather than passed on.
  try {
    client::calls::hangup(*core.client);
  } catch (const Error& e) {
    diag::log("the call ended with the program, but its note wasn't saved: " + e.message());
  }
}

Json call_tick(AppCore& core) {
  // Without call activity the tick ends here and `pump` isn't run.
  if (!core.client || !client::calls::has_call_activity(*core.client)) return Json::array();
  return updates_to_json(client::calls::pump(*core.client));
}

}  // namespace corvane::app
