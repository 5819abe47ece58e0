// The `call` bridge: every command of the page but the ten small shell commands comes here
// with its name and arguments, and goes through a fixed chain of handlers before the active
// account's core gets it.
//
//   save_file          the native save dialog; cancel answers null, else on to the core
//   link_preview       no account, no lock
//   server_info        no account, no lock; given up by `cancel`
//   audio commands     process-wide, no account lock
//   diagnostics        the version line and the diagnostics log
//   diag_note          no account lock
//   account commands   the registry (account_commands.h)
//   update commands    update_check, update_install, restart (shell/updates/); no lock
//   anything else      `app::dispatch` on the active account, under its core mutex
//
// Threads: `call_bridge` runs on a worker thread, never the interface thread: it blocks on
// the save dialog and on the core's mutex and work. Several run at once; those that may change
// the account run one at a time, in the order the page sent them (router.h), and all of one
// account's work is serialised by its core mutex.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/core.h"
#include "shell/lib/shell.h"

namespace corvane::shell::lib {

inline constexpr const char* version = "0.1.1-rc.6";

// `cancel` gives up a `register` (set into the core just before it is dispatched) or a
// `server_info`; the router makes one for each of them (router.h).
app::CommandResult call_bridge(Shell& shell, std::string_view cmd, app::Json args,
                               std::shared_ptr<const api::Cancel> cancel = nullptr);

// `call_bridge`, with anything thrown out of it (a failed task) answered as its text.
app::CommandResult call_command(Shell& shell, std::string_view cmd, app::Json args,
                                std::shared_ptr<const api::Cancel> cancel = nullptr);

// The self-update commands, answered from the release server (shell/updates/): "update_check",
// "update_install", and "restart", which quits the program and starts it again once it has
// ended cleanly (its answer, null, may not reach the page). Any other name: none.
std::optional<app::CommandResult> update_command(Shell& shell, std::string_view cmd,
                                                 const app::Json& args);

// The name the save dialog proposes: NUL, "/" and "\" become "_", then leading dots go.
std::string sanitize_save_name(std::string_view name);

// "Corvane {version} on linux x86_64 · {n} account[s]\n\n" and the diagnostics log.
std::string diagnostics_text(std::size_t accounts);

}  // namespace corvane::shell::lib
