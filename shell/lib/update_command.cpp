/*
 * Answers the page's restart and update commands, and gives no value for any other name. Checking
 * and installing share one endpoint, built from the configured settings, and a thrown `Error`
 * becomes the command's error result.
 */
#include "shell/lib/bridge.h"
#include "shell/updates/install.h"
#include "shell/updates/manifest.h"
#include "shell/updates/settings.h"

namespace corvane::shell::lib {

std::optional<app::CommandResult> update_command(Shell& shell, std::string_view cmd,
                                                 const app::Json&) {
  if (cmd == "restart") {
    // As the tray's Quit does; `run` starts the program again after its clean end.
    restart_requested() = true;
    // Set before the exit is requested, so `begin_work` already refuses new work while the event
    // loop ends.
    quitting() = true;
    shell.host.exit(0);
    return app::CommandResult::value(nullptr);
  }
  if (cmd != "update_check" && cmd != "update_install") return std::nullopt;
  const updates::Endpoint endpoint = updates::endpoint(updates::configured_settings());
  try {
    if (cmd == "update_check") return app::CommandResult::value(updates::check(endpoint, version));
    return app::CommandResult::value(updates::install(endpoint, version, updates::release_key()));
  } catch (const Error& e) {
    return app::CommandResult::error(e.message());
  }
}

}  // namespace corvane::shell::lib
