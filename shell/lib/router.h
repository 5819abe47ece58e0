// The command router: the page invokes a command by name with a JSON object of arguments;
// the names below are known here (the direct commands), every other one is refused.
//
//   dnd, keep_running, set_keep_running {on}, set_dnd {on}      the tray's state
//   tray_unread {count}                                          async
//   notify_show {title, body, chat, account, silent}             async
//   notify_take, notify_permission {request}                     (the latter async)
//   open_chat {chat, title}, chat_target                         conversation windows
//   call {cmd, args}                                             async: the bridge
//   app_version                                                  the program's version text
//   open_url {url}                                               an https link to the browser
//   set_badge {count}                                            no badge here: accepted
//   relaunch                                                     a fresh start, once the running
//                                                                commands have answered
//
// open_url hands only an https:// link with a host to the desktop; links from messages and
// profiles come from other people, and any other scheme (file:, a desktop handler's own, a
// script) is refused with "only https links open in the browser".
//
// Each argument is checked before its handler runs: a missing or mistyped one is refused
// with "invalid args for command `{}`: {}", an unknown name with "command {} not found".
//
// Threads: `invoke_handler` runs on the interface thread. Synchronous commands answer before
// it returns; the asynchronous ones answer from the shell's pool of workers (tasks.h), which
// runs a bounded number at once. A `call` that may change the active account's state waits
// for the ones sent before it, so the account sees them in the order the page sent them.
// A `call` of "cancel_register" is answered at once, here: it gives up the last "register"
// sent, through the `api::Cancel` made for that one as it arrived (shell.h).
#pragma once

#include <functional>
#include <string>

#include "core/app/core.h"
#include "shell/lib/shell.h"

namespace corvane::shell::lib {

using Respond = std::function<void(app::CommandResult)>;

void invoke_handler(Shell& shell, const std::string& label, const std::string& name,
                    const std::string& args_json, Respond respond);

// The label of a chat's conversation window: "chat-" and the lower-case hex of the chat ID's
// bytes, so two chat IDs never share a window.
std::string chat_window_label(std::string_view chat);

// Whether `url` may go to the user's browser: "https://" (scheme in any case), a non-empty host,
// digits only after a ":" that ends the host, and no space, control character or backslash.
bool browser_link(std::string_view url);

// Blocks until every asynchronous command sent so far has answered or been dropped by a quit.
void wait_for_tasks();

}  // namespace corvane::shell::lib
