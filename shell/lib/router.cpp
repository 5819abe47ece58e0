#include "shell/lib/router.h"

#include <memory>
#include <thread>

#include "core/app/audio.h"
#include "shell/lib/bridge.h"
#include "shell/lib/tasks.h"
#include "shell/notify/notify.h"
#include "shell/tray/tray.h"

namespace corvane::shell::lib {

using app::CommandResult;
using app::Json;

namespace {

// A refused argument: the reason after "invalid args for command `{}`: ".
struct BadArgs {
  std::string why;
};

// Runs `work` on the shell's pool of workers and answers with its result; whatever it throws
// is the failed task's text.
void run_async(Respond respond, std::function<CommandResult()> work, Turn turn = Turn::any) {
  submit(turn, [respond = std::move(respond), work = std::move(work)] {
    CommandResult result = CommandResult::error("the command ended abnormally");
    try {
      result = work();
    } catch (const std::exception& e) {
      result = CommandResult::error(e.what());
    } catch (...) {
    }
    respond(std::move(result));
  });
}

// The `call` commands that reach no account, or wait for the user (the save dialog), run as
// soon as a worker is free. Every other one may change the active account (its core or the
// registry) and takes its turn: the page's commands then apply in the order it sent them, as
// a draft set while typing and the empty draft set after the send.
Turn turn_of_call(std::string_view cmd) {
  if (cmd == "save_file" || cmd == "link_preview" || cmd == "server_info" || cmd == "diagnostics" ||
      cmd == "diag_note" || app::is_audio_command(cmd))
    return Turn::any;
  return Turn::in_turn;
}

const Json& member(const Json& args, const char* key) {
  if (!args.is_object()) throw BadArgs{"missing `" + std::string(key) + "`"};
  const auto it = args.find(key);
  if (it == args.end()) throw BadArgs{"missing `" + std::string(key) + "`"};
  return *it;
}

bool bool_arg(const Json& args, const char* key) {
  const Json& v = member(args, key);
  if (!v.is_boolean()) throw BadArgs{"`" + std::string(key) + "` must be a boolean"};
  return v.get<bool>();
}

std::string text_arg(const Json& args, const char* key) {
  const Json& v = member(args, key);
  if (!v.is_string()) throw BadArgs{"`" + std::string(key) + "` must be text"};
  return v.get<std::string>();
}

std::uint64_t count_arg(const Json& args, const char* key) {
  const Json& v = member(args, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  throw BadArgs{"`" + std::string(key) + "` must be a non-negative integer"};
}

// Text or null; a missing member counts as null.
void text_or_null_arg(const Json& args, const char* key) {
  if (!args.is_object()) throw BadArgs{"missing `" + std::string(key) + "`"};
  const auto it = args.find(key);
  if (it != args.end() && !it->is_string() && !it->is_null())
    throw BadArgs{"`" + std::string(key) + "` must be text or null"};
}

tray::TrayState& tray_state(Shell& shell, const std::string& name) {
  if (!shell.tray) throw BadArgs{"the tray's state isn't ready for `" + name + "`"};
  return *shell.tray;
}

CommandResult from_error(const std::optional<std::string>& error) {
  return error ? CommandResult::error(*error) : CommandResult::value(nullptr);
}

// A number or null; a missing member counts as null.
void number_or_null_arg(const Json& args, const char* key) {
  if (!args.is_object()) throw BadArgs{"missing `" + std::string(key) + "`"};
  const auto it = args.find(key);
  if (it != args.end() && !it->is_number() && !it->is_null())
    throw BadArgs{"`" + std::string(key) + "` must be a number or null"};
}

CommandResult open_chat(Shell& shell, const std::string& chat, const std::string& title) {
  const std::string label = chat_window_label(chat);
  if (shell.host.has_window(label)) return from_error(shell.host.focus_window(label));
  {
    auto windows = shell.state.chat_windows.lock();
    if (windows.poisoned()) return CommandResult::error(lock_poisoned(std::move(windows)));
    (*windows)[label] = chat;
  }
  return from_error(
      shell.host.create_window({label, title + " - Conversation", 420, 480, 300, 300}));
}

CommandResult chat_target(Shell& shell, const std::string& label) {
  auto windows = shell.state.chat_windows.lock();
  if (windows.poisoned()) return CommandResult::value(nullptr);
  const auto it = windows->find(label);
  return CommandResult::value(it == windows->end() ? Json(nullptr) : Json(it->second));
}

}  // namespace

std::string chat_window_label(std::string_view chat) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string label = "chat-";
  for (unsigned char c : chat) {
    label += digits[c >> 4];
    label += digits[c & 15];
  }
  return label;
}

bool browser_link(std::string_view url) {
  static constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return false;
  }
  for (const unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  std::string_view authority = url.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (!port.empty()) port.remove_prefix(1);
  for (const char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

void wait_for_tasks() { wait_for_pool(); }

void invoke_handler(Shell& shell, const std::string& label, const std::string& name,
                    const std::string& args_json, Respond respond) {
  try {
    const Json args = args_json.empty() ? Json::object() : Json::parse(args_json, nullptr, false);
    if (args.is_discarded()) throw BadArgs{"the arguments aren't JSON"};

    if (name == "dnd") {
      respond(CommandResult::value(tray_state(shell, name).do_not_disturb.load()));
    } else if (name == "keep_running") {
      respond(CommandResult::value(tray::keep_running_state(tray_state(shell, name))));
    } else if (name == "set_keep_running") {
      const bool on = bool_arg(args, "on");
      respond(from_error(tray::set_keep_running(tray_state(shell, name), on)));
    } else if (name == "set_dnd") {
      const bool on = bool_arg(args, "on");
      respond(from_error(tray::set_dnd(shell.host, &tray_state(shell, name), on)));
    } else if (name == "tray_unread") {
      const std::uint64_t count = count_arg(args, "count");
      tray::TrayState& tray = tray_state(shell, name);
      run_async(std::move(respond), [&tray, count] { return tray::unread_command(tray, count); });
    } else if (name == "notify_show") {
      text_arg(args, "title");
      text_arg(args, "body");
      text_or_null_arg(args, "chat");
      text_or_null_arg(args, "account");
      bool_arg(args, "silent");
      tray::TrayState* tray = shell.tray;
      run_async(std::move(respond), [tray, args] { return notify::show_command(tray, args); });
    } else if (name == "notify_take") {
      respond(CommandResult::value(notify::take()));
    } else if (name == "notify_permission") {
      bool_arg(args, "request");
      run_async(std::move(respond), [] { return notify::permission_command(); });
    } else if (name == "open_chat") {
      const std::string chat = text_arg(args, "chat");
      const std::string title = text_arg(args, "title");
      respond(open_chat(shell, chat, title));
    } else if (name == "chat_target") {
      respond(chat_target(shell, label));
    } else if (name == "call") {
      std::string cmd = text_arg(args, "cmd");
      Json call_args = member(args, "args");
      if (cmd == "cancel_register") {
        // Answered here rather than by a worker: the page's commands arrive on this thread in
        // the order it sent them, so a cancel always finds the registration sent before it,
        // even one still waiting for its turn.
        if (shell.sign_up) shell.sign_up->set();
        respond(CommandResult::value(nullptr));
        return;
      }
      std::shared_ptr<const api::Cancel> cancel;
      if (cmd == "register") {
        cancel = shell.sign_up = std::make_shared<api::Cancel>();
      } else if (cmd == "server_info") {
        if (shell.server_look_up) shell.server_look_up->set();
        cancel = shell.server_look_up = std::make_shared<api::Cancel>();
      }
      const Turn turn = turn_of_call(cmd);
      run_async(
          std::move(respond),
          [&shell, cmd = std::move(cmd), call_args = std::move(call_args),
           cancel = std::move(cancel)]() mutable {
            return call_command(shell, cmd, std::move(call_args), std::move(cancel));
          },
          turn);
    } else if (name == "app_version") {
      respond(CommandResult::value(version));
    } else if (name == "open_url") {
      const std::string url = text_arg(args, "url");
      if (!browser_link(url)) {
        respond(CommandResult::error("only https links open in the browser"));
      } else {
        shell.host.open_uri(url);
        respond(CommandResult::value(nullptr));
      }
    } else if (name == "set_badge") {
      // This desktop has no launcher badge; the tray's count (tray_unread) is the badge.
      number_or_null_arg(args, "count");
      respond(CommandResult::value(nullptr));
    } else if (name == "relaunch") {
      // The fresh start replaces this process at once, so the commands still running (a
      // core's profile save among them) end first; the wait is on a thread of its own, as
      // some of them need the interface thread to finish.
      respond(CommandResult::value(nullptr));
      std::thread([&host = shell.host] {
        wait_for_tasks();
        host.relaunch();
      }).detach();
    } else {
      respond(CommandResult::error("command " + name + " not found"));
    }
  } catch (const BadArgs& bad) {
    respond(CommandResult::error("invalid args for command `" + name + "`: " + bad.why));
  } catch (const std::exception& e) {
    // A synchronous handler that died answers with why, rather than taking the interface
    // thread down with it.
    respond(CommandResult::error(e.what()));
  }
}

}  // namespace corvane::shell::lib
