// The six account commands the call bridge tries before any core: listing the accounts,
// adding one, cancelling an add, switching, removing, and an account's picture.
//
// Removing an account first closes its core under the core's mutex (a pass or command holding
// it finishes first; afterwards the core has no client, so no later user of a cloned handle
// syncs or saves it), then deletes its profile folder. The folder is deleted only when it is
// one Corvane made for a profile: strictly inside the base folder's "accounts" folder (or the
// default "profile" folder), reached through no symbolic link. A list file that names the
// base folder, a folder outside it or a link can't make a removal wipe anything else.
//
// Threads: the runtime's blocking threads, alongside the pump and other commands. Registry
// mutexes in the order accounts, active, adding; a core is locked only while no registry
// mutex is held, except that `add_account` opens the new, unshared core under `accounts`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/core.h"
#include "shell/lib/shell.h"

namespace corvane::shell::lib {

// No value: not one of the six names.
std::optional<app::CommandResult> account_command(Shell& shell, std::string_view name,
                                                  const app::Json& args);

app::CommandResult switch_account(Shell& shell, std::size_t index);

// {"active", "index", "me", "unread"} of one account.
app::Json account_summary(const AccountHandle& account, std::size_t active);

// Why the folder may not be deleted, or no value when it may: it must lie strictly inside
// canonical(base)/"accounts", or be canonical(base)/"profile", and not be a symbolic link.
std::optional<std::string> deletion_refused(const std::filesystem::path& base,
                                            const std::filesystem::path& folder);

}  // namespace corvane::shell::lib
