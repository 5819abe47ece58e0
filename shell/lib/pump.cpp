#include "shell/lib/pump.h"

#include <algorithm>
#include <thread>

#include "core/app/session.h"
#include "core/app/updates.h"
#include "core/client/inbox.h"
#include "core/client/signin.h"
#include "core/diag.h"
#include "shell/lib/tasks.h"

namespace corvane::shell::lib {

using app::Json;

namespace {

constexpr const char* defect_text =
    "something went wrong inside Corvane; the details are in its log";

Json alerts_json(std::vector<client::event::AccountAlert> alerts) {
  Json out = Json::array();
  for (auto& alert : alerts) out.push_back(app::update_to_json(std::move(alert)));
  return out;
}

}  // namespace

void Pump::first_pass() {
  const std::size_t active = active_index(shell_.state);
  std::vector<AccountHandle> accounts = account_handles(shell_.state);
  std::stable_sort(accounts.begin(), accounts.end(),
                   [&](const AccountHandle& a, const AccountHandle& b) {
                     return (a.index == active) > (b.index == active);
                   });
  for (const AccountHandle& account : accounts) {
    const std::optional<RunningWork> work = begin_work();
    if (!work) return;  // quitting
    auto core = account.core->lock();
    if (core.poisoned() || !core->client) continue;
    try {
      client::resume_session(*core->client);
    } catch (const Error&) {
    } catch (const Defect& d) {
      diag::log(std::string("defect in the start-up sign-in: ") + d.what());
    }
  }
}

void Pump::call_tick() {
  // Cloned under `accounts` and released before any core is locked.
  for (const AccountHandle& account : account_handles(shell_.state)) {
    Json updates = Json::array();
    {
      // A command that holds the core (a sync, a backup, a move) may take seconds; the tick
      // never waits for it. Its round for this account is skipped and counted, and the next
      // one, 40 ms later, tries again. The call's media runs on its engine's own thread and
      // doesn't wait for either.
      auto core = account.core->try_lock();
      if (!core) {
        ++skipped_call_ticks_;
        continue;
      }
      if (core->poisoned() || !(*core)->client) continue;
      try {
        updates = app::call_tick(**core);
      } catch (const Defect& d) {
        diag::log(std::string("defect in the call tick: ") + d.what());
      }
    }
    if (updates.empty()) continue;
    if (const auto index = listed_index(shell_.state, account.core))
      emit_updates(shell_, *index, std::move(updates));
  }
}

void Pump::tick(Clock::time_point now) {
  call_tick();
  if (now - last_inbox_ >= inbox_interval) {
    last_inbox_ = now;
    inbox_pass();
  }
}

void Pump::inbox_pass() { poll_inboxes(shell_); }

void Pump::run_forever() {
  first_pass();
  start(Clock::now());
  for (;;) {
    // sleep_for continues after an interrupted sleep by itself.
    std::this_thread::sleep_for(tick_interval);
    tick(Clock::now());
  }
}

void poll_inboxes(Shell& shell) {
  for (const AccountHandle& account : account_handles(shell.state)) {
    // An account removed since the list was cloned is skipped; its core has no client any
    // more, and its alerts belong to nobody.
    if (!listed_index(shell.state, account.core)) continue;
    // A quit waits for the account being synced (its answer is saved before the end), and
    // lets no further one begin.
    const std::optional<RunningWork> work = begin_work();
    if (!work) return;
    Json updates = shell.page_listens ? alerts_json(account.alerts->take()) : Json::array();
    std::optional<std::string> failure;
    bool visited = false;
    bool recovered = false;
    {
      auto core = account.core->lock();
      if (!core.poisoned() && core->client) {
        visited = true;
        try {
          Json synced = app::updates_to_json(client::sync_inbox(*core->client, !core->stream_open));
          for (Json& update : synced) updates.push_back(std::move(update));
        } catch (const Error& e) {
          failure = e.message();
        } catch (const Defect& d) {
          diag::log(std::string("defect in the inbox pass: ") + d.what());
          failure = defect_text;
        }
        // Only the turn from failing to working counts, so a recovery is told once however
        // many passes succeed after it.
        recovered = core->inbox_failing && !failure;
        core->inbox_failing = failure.has_value();
      }
    }
    // The pass may have waited on this core while an account before it was removed: what it
    // found is told under the index the account has now, and not at all once it is gone.
    const std::optional<std::size_t> index = listed_index(shell.state, account.core);
    if (!index) continue;
    const std::size_t active = active_index(shell.state);
    if (visited && failure) {
      const bool shown = *index == active;
      diag::log_from_shell("sync failed for account " + std::to_string(*index + 1) +
                           (shown ? " (shown)" : "") + ": " + *failure);
      if (shown) shell.host.emit("corvane://offline", *failure);
    }
    // Before the pass's updates, so the page has cleared its notice when they arrive.
    if (recovered && *index == active) shell.host.emit("corvane://online", nullptr);
    if (!updates.empty()) emit_updates(shell, *index, std::move(updates));
  }
}

void emit_updates(Shell& shell, std::size_t index, Json updates) {
  if (index == active_index(shell.state)) {
    shell.host.emit("corvane://updates", updates);
    return;
  }
  std::string handle;
  for (const AccountHandle& account : account_handles(shell.state)) {
    if (account.index != index) continue;
    auto core = account.core->lock();
    if (!core.poisoned() && core->client) handle = core->client->handle;
  }
  shell.host.emit("corvane://background",
                  Json{{"handle", handle}, {"index", index}, {"updates", std::move(updates)}});
}

void pump_loop(Shell& shell) { Pump(shell).run_forever(); }

}  // namespace corvane::shell::lib
