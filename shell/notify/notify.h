// Desktop notifications through the session bus's notification service, and the click path.
//
// The page decides what deserves a notification; the shell only delivers it, honours
// do-not-disturb, and turns a click (or a "corvane://notification" launch link handed over by
// a second start) into a pending click target that the page collects with `take`.
//
// A chat has one notification at a time: its later messages replace it, showing how many came,
// until the user clicks it or it is closed; then the chat's next message starts afresh.
//
// One thread, "notifications", owns the bus connection for the life of the application.
// Everybody else hands it requests through a first-in first-out channel and never touches the
// bus; the channel's sending end lives in a process-wide slot, empty until `start`. The thread
// keeps a map from the ids the service gave to the targets of those notifications, and accepts
// the service's click and close signals only from the connection that answered its "Notify"
// calls, so another client of the bus can't fake a click.
//
// Threads: `send`, `show_command`, `take` and `on_click` may be called from any thread; each
// slot is locked only for one store, take or non-blocking send.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/app/core.h"
#include "shell/lib/host.h"
#include "shell/tray/tray.h"

namespace corvane::shell::notify {

// Where a click leads: a chat key and an account handle, each optional.
struct NotifyTarget {
  std::optional<std::string> chat, account;
  bool operator==(const NotifyTarget&) const = default;
};

// {"account": text or null, "chat": text or null}; both members always present.
app::Json serialize_target(const NotifyTarget& t);

// Spawns the thread "notifications" and stores the channel's sender in the slot, dropping a
// sender already there (its thread then ends). A thread that can't be spawned leaves the slot
// as it was, without a word.
void start(lib::Host& host);

// Queues one notification, folded into its chat's waiting one if there is one; never waits for
// the bus. Fails with "no notification thread"
// before `start`, "no session bus for notifications" once the thread has ended.
std::optional<std::string> send(std::string title, std::string body, NotifyTarget target,
                                bool silent);

// `notify_show` {title, body, chat, account, silent}, arguments already checked: with
// do-not-disturb on the request is dropped; answers null or the failure of `send`.
app::CommandResult show_command(tray::TrayState* tray, const app::Json& args);

// `notify_permission`: always "granted"; no dialog.
app::CommandResult permission_command();

// `notify_take`: the pending click target, leaving the slot empty, or null.
app::Json take();

// Stores `target` as the pending click (replacing an untaken one), shows window "main" and
// tells it "corvane://notify-click"; the page then asks `take`.
void on_click(lib::Host& host, NotifyTarget target);

// Clicks the first "corvane://notification" link among a second start's arguments; false when
// there is none (the caller then shows the main window itself).
bool parse_deep_link(lib::Host& host, const std::vector<std::string>& arguments);

}  // namespace corvane::shell::notify
