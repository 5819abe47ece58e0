// The account registry: every open account with its core, which one the window shows, an
// account being added, and the conversation windows.
//
//   AppState
//   ├── accounts      Locked<vector<AccountEntry>>   list order = account index
//   │     └── AccountEntry {folder, core ──► CoreCell {mutex, poisoned, AppCore}, alerts,
//   │                       lock}
//   ├── active        Locked<size_t>
//   ├── adding        Locked<optional<size_t>>       the index active before an add_account
//   └── chat_windows  Locked<map<label, chat ID>>
//
// A mutex here is "poisoned" when a thread left it by an exception: whatever it guards may
// be half-changed, so later users are told instead of trusting it. A `Guard` notices that
// it is being destroyed during stack unwinding and marks its cell.
//
// Threads: lock order is accounts, then active, then adding; a core's mutex is never taken
// while a registry mutex is held, and `chat_windows` is never held with another. Core
// handles are cloned under `accounts` and used after it is released, so a removed account
// stays alive, signed out, until its last user lets go; an index cloned with it may be stale,
// so whoever reports on an account finds its index again (`listed_index`).
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/app/core.h"
#include "shell/lib/folder_lock.h"

namespace corvane::shell::lib {

inline constexpr const char* poisoned_text = "poisoned lock: another task failed inside";

template <class T>
class Guard;

// A value behind a mutex that remembers whether a holder died inside.
template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}
  Guard<T> lock() { return Guard<T>(*this); }
  // The value when nobody holds it now; none without waiting otherwise.
  std::optional<Guard<T>> try_lock() {
    Guard<T> guard(*this, std::try_to_lock);
    if (!guard.owns_lock()) return std::nullopt;
    return guard;
  }

 private:
  friend class Guard<T>;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

template <class T>
class Guard {
 public:
  explicit Guard(Locked<T>& cell)
      : cell_(&cell), lock_(cell.mutex_), exceptions_(std::uncaught_exceptions()) {}
  Guard(Locked<T>& cell, std::try_to_lock_t)
      : cell_(&cell),
        lock_(cell.mutex_, std::try_to_lock),
        exceptions_(std::uncaught_exceptions()) {}
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) = delete;
  ~Guard() {
    if (cell_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
      cell_->poisoned_ = true;
  }

  // Whether an earlier holder left by an exception; the value is still reachable.
  bool poisoned() const { return cell_->poisoned_; }
  T& operator*() { return cell_->value_; }
  T* operator->() { return &cell_->value_; }
  void unlock() { lock_.unlock(); }
  bool owns_lock() const { return lock_.owns_lock(); }

 private:
  Locked<T>* cell_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

using CoreCell = Locked<app::AppCore>;
using CoreHandle = std::shared_ptr<CoreCell>;
using CoreLock = Guard<app::AppCore>;

// Alerts for an account that arose in the shell rather than in its core (a profile left
// unencrypted for want of a keychain); the pump hands them to the page with that account's
// next updates.
struct PendingAlerts {
  std::mutex mutex;
  std::vector<client::event::AccountAlert> list;

  void add(std::string level, std::string text);
  std::vector<client::event::AccountAlert> take();
};
using AlertsHandle = std::shared_ptr<PendingAlerts>;

struct AccountEntry {
  std::filesystem::path folder;
  CoreHandle core;
  AlertsHandle alerts = std::make_shared<PendingAlerts>();
  FolderLockHandle lock{};  // this process's hold on the folder, for as long as it is listed
};

// One account as the pump and the commands see it after the list mutex is released.
struct AccountHandle {
  std::size_t index = 0;
  CoreHandle core;
  AlertsHandle alerts;
};

struct AppState {
  explicit AppState(std::filesystem::path base_) : base(std::move(base_)) {}
  std::filesystem::path base;
  Locked<std::vector<AccountEntry>> accounts;
  Locked<std::size_t> active{std::size_t{0}};
  Locked<std::optional<std::size_t>> adding;
  Locked<std::map<std::string, std::string>> chat_windows;
};

// The active account's core, or the error text ("no account", or the poisoned lock).
std::variant<CoreHandle, std::string> active_core(AppState& state);
// Every account's index and handles, in list order; a poisoned list gives none.
std::vector<AccountHandle> account_handles(AppState& state);
// Where the core stands in the list now, or no value when it is no longer listed (an account
// removed since its handle was cloned; the indices after it have moved down).
std::optional<std::size_t> listed_index(AppState& state, const CoreHandle& core);
// Whether the core has a signed-in client (a poisoned core is read regardless: whether a
// client is present can't be half-changed).
bool is_signed_in(CoreHandle core);
// Releases a guard found poisoned and yields the text that says so.
template <class T>
std::string lock_poisoned(Guard<T>&& guard) {
  guard.unlock();
  return poisoned_text;
}

// The active index, read under its own mutex (a poisoned one is read regardless: the index
// is a plain number and can't be half-written).
std::size_t active_index(AppState& state);

}  // namespace corvane::shell::lib
