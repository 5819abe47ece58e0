/*
 * Reads the account registry by copying: the account functions lock a list or index, copy out what
 * is asked and release it before any core's mutex is taken. Shared handles keep a core usable
 * after its account leaves the list.
 */
#include "shell/lib/state.h"

namespace corvane::shell::lib {

void PendingAlerts::add(std::string level, std::string text) {
  std::lock_guard lock(mutex);
  list.push_back({std::move(level), std::move(text)});
}

std::vector<client::event::AccountAlert> PendingAlerts::take() {
  std::lock_guard lock(mutex);
  return std::exchange(list, {});
}

std::size_t active_index(AppState& state) { return *state.active.lock(); }

std::variant<CoreHandle, std::string> active_core(AppState& state) {
  std::size_t index = 0;
  {
    // Released before `accounts` is locked: the lock order puts accounts first, so holding both
    // here could deadlock.
    auto active = state.active.lock();
    if (active.poisoned()) return lock_poisoned(std::move(active));
    index = *active;
  }
  auto accounts = state.accounts.lock();
  if (accounts.poisoned()) return lock_poisoned(std::move(accounts));
  // Covers an empty list too, where index 0 meets size 0.
  if (index >= accounts->size()) return std::string("no account");
  return (*accounts)[index].core;
}

std::vector<AccountHandle> account_handles(AppState& state) {
  auto accounts = state.accounts.lock();
  if (accounts.poisoned()) return {};
  std::vector<AccountHandle> out;
  out.reserve(accounts->size());
  for (std::size_t i = 0; i < accounts->size(); ++i)
    out.push_back({i, (*accounts)[i].core, (*accounts)[i].alerts});
  return out;
}

std::optional<std::size_t> listed_index(AppState& state, const CoreHandle& core) {
  auto accounts = state.accounts.lock();
  if (accounts.poisoned()) return std::nullopt;
  // Handles compare by pointer: once account 0 is removed, the core cloned at index 1 is found at
  // 0.
  for (std::size_t i = 0; i < accounts->size(); ++i)
    if ((*accounts)[i].core == core) return i;
  return std::nullopt;
}

bool is_signed_in(CoreHandle core) {
  auto lock = core->lock();
  return lock->client.has_value();
}

}  // namespace corvane::shell::lib
