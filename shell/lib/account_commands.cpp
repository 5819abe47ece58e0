/*
 * Carries out the shell's account commands by editing the registry in AppState: a list of
 * accounts, the index of the active one, and the index to go back to while an add is pending.
 * account_command picks the handler, and handlers that change the registry write it back through
 * save_accounts. Handlers hold a registry lock only for short blocks and release it before
 * save_accounts, which takes the accounts and active locks itself. Indexes are positions in the
 * list, so erasing an entry also means correcting the active index.
 */
#include "shell/lib/account_commands.h"

#include <cstdio>
#include <iostream>
#include <system_error>

#include "core/app/dispatch.h"
#include "core/diag.h"
#include "core/platform/files.h"
#include "crypto/random.h"
#include "shell/lib/accounts_file.h"
#include "shell/lib/files.h"
#include "shell/lib/open_account.h"

namespace corvane::shell::lib {

namespace fs = std::filesystem;
using app::CommandResult;
using app::Json;

namespace {

// Accepts only a whole number of zero or more: -1, 1.5, "2" and a missing key all give no value,
// which account_command reports as "missing index".
std::optional<std::size_t> index_arg(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find("index");
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::size_t>(it->get<std::uint64_t>());
  // A Json built in C++ from a signed int is stored as signed even when it is positive, so the
  // unsigned test above doesn't catch it.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::size_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Tells the account's core that its live stream is closed, so the pump's inbox pass fetches
// its inbox from now on while the window shows another account.
void close_active_stream(AppState& state) {
  auto active = active_core(state);
  if (auto* core = std::get_if<CoreHandle>(&active)) {
    auto lock = (*core)->lock();
    (void)app::dispatch(*lock, "stream_state", Json{{"open", false}});
  }
}

// Adds up the unread counts of the chats, plus one for each chat in state "pending-in": chats with
// 2, 0 and pending, and 3 give 6. The caller holds the core's lock. A failed "chats" command
// counts as 0.
std::uint64_t unread_of(app::AppCore& core) {
  const CommandResult chats = app::dispatch(core, "chats", Json::object());
  if (!chats.ok() || !chats.value().is_array()) return 0;
  std::uint64_t sum = 0;
  for (const Json& chat : chats.value()) {
    if (!chat.is_object()) continue;
    const auto unread = chat.find("unread");
    if (unread != chat.end()) {
      if (unread->is_number_unsigned())
        sum += unread->get<std::uint64_t>();
      else if (unread->is_number_integer() && unread->get<std::int64_t>() >= 0)
        sum += static_cast<std::uint64_t>(unread->get<std::int64_t>());
    }
    const auto state = chat.find("state");
    if (state != chat.end() && *state == "pending-in") ++sum;
  }
  return sum;
}

CommandResult accounts(Shell& shell) {
  const std::size_t active = active_index(shell.state);
  Json list = Json::array();
  for (const AccountHandle& account : account_handles(shell.state))
    list.push_back(account_summary(account, active));
  return CommandResult::value(std::move(list));
}

// Packs 8 random bytes into one number, first byte highest, and prints it as 16 hex digits. The
// zero padding keeps the length fixed, and the buffer's 17th character is the terminating NUL.
std::string new_folder_name() {
  const crypto::Bytes bytes = crypto::random_bytes(8);
  std::uint64_t n = 0;
  for (std::uint8_t b : bytes) n = n << 8 | b;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(n));
  return text;
}

// Makes and locks the folder before touching the registry, so a failure there leaves the list, the
// active index and the open stream as they were.
CommandResult add_account(Shell& shell) {
  AppState& state = shell.state;
  const fs::path folder = state.base / "accounts" / new_folder_name();
  FolderLockHandle held;
  try {
    create_private_folders(folder);
    held = lock_folder(folder);
  } catch (const fs::filesystem_error& e) {
    return CommandResult::error(e.code().message());
  } catch (const Error& e) {
    return CommandResult::error(e.message());
  }
  // Must run before the active index changes: it looks up the active core, and afterwards that
  // would be the new account's.
  close_active_stream(state);
  {
    auto list = state.accounts.lock();
    if (list.poisoned()) return CommandResult::error(lock_poisoned(std::move(list)));
    list->push_back(open_account(folder, shell.keychain));
    list->back().lock = std::move(held);
    auto active = state.active.lock();
    // With two accounts and the first active, the new entry gets index 2, so active becomes 2 and
    // adding remembers 0 for cancel_add_account.
    const std::size_t previous = *active;
    *active = list->size() - 1;
    auto adding = state.adding.lock();
    *adding = previous;
  }
  save_accounts(state);
  return CommandResult::value(nullptr);
}

// Deletes the folder of an account that is gone from the list, if it is one Corvane may
// delete; the error text when it couldn't.
std::optional<std::string> delete_folder(const fs::path& base, const fs::path& folder) {
  if (const auto refused = deletion_refused(base, folder)) {
    // The reason is logged here as well as returned, because cancel_add_account drops the result.
    std::cerr << "not deleting " << path_text(folder) << ": " << *refused << '\n';
    return refused;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  // A folder that no longer exists counts as deleted. It gets this far because deletion_refused
  // resolves paths with weakly_canonical, which accepts missing ones.
  if (ec)
    return ec == std::errc::no_such_file_or_directory ? std::nullopt : std::optional(ec.message());
  fs::remove_all(real, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// Undoes add_account only while the active account is still signed out. If it has a client by now,
// the account stays and just the pending mark is cleared.
CommandResult cancel_add_account(Shell& shell) {
  AppState& state = shell.state;
  std::size_t previous = 0;
  {
    auto adding = state.adding.lock();
    if (!adding->has_value()) return CommandResult::value(nullptr);
    previous = **adding;
  }
  const std::size_t current = active_index(state);
  auto core = active_core(state);
  if (auto* handle = std::get_if<CoreHandle>(&core)) {
    bool signed_out = false;
    {
      auto lock = (*handle)->lock();
      // A core left half-changed by a crash may hold a signed-in account: keep it.
      signed_out = !lock.poisoned() && !lock->client;
    }
    if (signed_out) {
      std::optional<fs::path> removed;
      {
        auto list = state.accounts.lock();
        // The list was unlocked since current was read, so the entry goes only if that index still
        // holds the same core.
        if (current < list->size() && (*list)[current].core == *handle) {
          removed = (*list)[current].folder;
          list->erase(list->begin() + static_cast<std::ptrdiff_t>(current));
        }
      }
      if (removed) {
        (void)delete_folder(state.base, *removed);
        // Erasing shifts later entries down by one. With current 2 and previous 0 the result is 0;
        // with current 1 and previous 3 it is 2.
        auto active = state.active.lock();
        *active = current < previous ? previous - 1 : previous;
      }
    }
  }
  *state.adding.lock() = std::nullopt;
  save_accounts(state);
  return CommandResult::value(nullptr);
}

CommandResult remove_account(Shell& shell, std::size_t index) {
  AppState& state = shell.state;
  // Declared before the core's lock is taken below, so it is destroyed after that lock is
  // released; the entry's handle keeps the core alive until then.
  AccountEntry removed;
  {
    auto list = state.accounts.lock();
    if (list.poisoned()) return CommandResult::error(lock_poisoned(std::move(list)));
    if (index >= list->size()) return CommandResult::error("no such account");
    if (list->size() < 2) return CommandResult::error("this is the only account here");
    removed = std::move((*list)[index]);
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(index));
    auto active = state.active.lock();
    // Keeps the active index on the same account when an earlier one goes: active 2, removing 1,
    // gives 1. Removing the active account selects the one before it, or the new first one if it
    // was at 0.
    if (*active >= index && *active > 0) --*active;
  }
  // Saved before the folder is deleted, so a stop in between leaves an unlisted folder rather than
  // an entry for a folder that is gone.
  save_accounts(state);
  // A pass or command that holds the core finishes first. Then the core is closed: whoever
  // still holds its handle (a pass that cloned the list before this) finds it signed out,
  // and neither syncs nor saves into the folder going now.
  auto core = removed.core->lock();
  core->client.reset();
  core->approval.reset();
  // The account is already off the saved list, so a failure here is reported but doesn't bring it
  // back. Returning early also leaves the profile key and the keychain entry in place with the
  // remaining files.
  if (const auto failed = delete_folder(state.base, removed.folder))
    return CommandResult::error("couldn't delete " + path_text(removed.folder) + ": " + *failed);
  platform::set_profile_key(removed.folder, std::nullopt);
  shell.keychain.clear(path_text(removed.folder));
  return CommandResult::value(nullptr);
}

// A signed-out account and a failed "avatar" command both give null; errors are kept for an
// unknown index and a poisoned core.
CommandResult account_avatar(Shell& shell, std::size_t index) {
  for (const AccountHandle& account : account_handles(shell.state)) {
    if (account.index != index) continue;
    auto core = account.core->lock();
    if (core.poisoned()) return CommandResult::error(lock_poisoned(std::move(core)));
    if (!core->client) return CommandResult::value(nullptr);
    const CommandResult picture = app::dispatch(*core, "avatar", Json{{"id", "me"}});
    return CommandResult::value(picture.ok() ? picture.value() : Json(nullptr));
  }
  return CommandResult::error("no such account");
}

}  // namespace

// A signed-out or poisoned core still gets a summary, with "me" null and "unread" 0, so one bad
// account doesn't fail the whole listing.
Json account_summary(const AccountHandle& account, std::size_t active) {
  Json me = nullptr;
  std::uint64_t unread = 0;
  {
    auto core = account.core->lock();
    if (!core.poisoned() && core->client) {
      me = Json{{"handle", core->client->handle}, {"id", core->client->id}};
      unread = unread_of(*core);
    }
  }
  return Json{{"active", account.index == active},
              {"index", account.index},
              {"me", std::move(me)},
              {"unread", unread}};
}

CommandResult switch_account(Shell& shell, std::size_t index) {
  AppState& state = shell.state;
  {
    auto list = state.accounts.lock();
    if (list.poisoned()) return CommandResult::error(lock_poisoned(std::move(list)));
    if (index >= list->size()) return CommandResult::error("no such account");
  }
  // Comes before the new index is stored, so that it reaches the account being left.
  close_active_stream(state);
  // The log counts from one: index 0 appears as account 1.
  diag::log_from_shell("accounts: switched to account " + std::to_string(index + 1));
  *state.active.lock() = index;
  *state.adding.lock() = std::nullopt;
  save_accounts(state);
  auto core = active_core(state);
  if (auto* handle = std::get_if<CoreHandle>(&core)) {
    // The handle is copied out so that the window title is set after the core's lock is released.
    // A signed-out account leaves the title unchanged.
    std::optional<std::string> name;
    {
      auto lock = (*handle)->lock();
      if (lock->client) name = lock->client->handle;
    }
    if (name) set_window_title(shell.host, *name);
  }
  return CommandResult::value(nullptr);
}

std::optional<std::string> deletion_refused(const fs::path& base, const fs::path& folder) {
  std::error_code ec;
  // Looks at the path as given, since the canonical form below follows links and would hide that
  // the folder is one.
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (fs::is_symlink(status)) return "it is a symbolic link";
  const fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) return ec.message();
  const fs::path real_base = fs::canonical(base, ec);
  if (ec) return ec.message();
  if (real == real_base / "profile") return std::nullopt;
  const fs::path accounts = real_base / "accounts";
  const fs::path rel = real.lexically_relative(accounts);
  // Relative to "accounts", a folder "accounts/x" gives "x" and passes, "accounts" itself gives
  // "." and a sibling gives "../other"; both are refused. The empty test comes first because an
  // empty path has no first component to read.
  if (rel.empty() || rel == "." || *rel.begin() == "..")
    return "it isn't a profile folder inside " + path_text(accounts);
  return std::nullopt;
}

std::optional<CommandResult> account_command(Shell& shell, std::string_view name,
                                             const Json& args) {
  if (name == "accounts") return accounts(shell);
  if (name == "add_account") return add_account(shell);
  if (name == "cancel_add_account") return cancel_add_account(shell);
  // Other names leave here before the index is examined, so they yield no value instead of a
  // "missing index" error.
  if (name != "switch_account" && name != "remove_account" && name != "account_avatar")
    return std::nullopt;
  const std::optional<std::size_t> index = index_arg(args);
  if (!index) return CommandResult::error("missing index");
  if (name == "switch_account") return switch_account(shell, *index);
  if (name == "remove_account") return remove_account(shell, *index);
  return account_avatar(shell, *index);
}

}  // namespace corvane::shell::lib
