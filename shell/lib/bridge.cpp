/*
 * Takes one named command from the page and offers it to a series of handlers until one answers.
 * Whatever no handler claims runs on the active account with its core locked, so the commands
 * answered earlier never wait here for that lock. `call_command` wraps the chain and turns
 * exceptions into error results. For a save, the chosen path is carried from the dialog at the top
 * of the chain down to the core at its end.
 */
#include "shell/lib/bridge.h"

#include <exception>

#include "core/app/audio.h"
#include "core/app/dispatch.h"
#include "core/app/previews.h"
#include "core/diag.h"
#include "shell/lib/account_commands.h"
#include "shell/lib/files.h"

namespace corvane::shell::lib {

using app::CommandResult;
using app::Json;

namespace {

#if defined(__x86_64__)
constexpr const char* architecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* architecture = "aarch64";
#else
constexpr const char* architecture = "unknown";
#endif

CommandResult run_on_active(Shell& shell, std::string_view cmd, const Json& args,
                            std::optional<std::filesystem::path> save_target,
                            std::shared_ptr<const api::Cancel> cancel) {
  // The variant holds either the core or the text saying why there is none; that text becomes the
  // answer.
  auto active = active_core(shell.state);
  if (auto* text = std::get_if<std::string>(&active)) return CommandResult::error(*text);
  if (cmd != "me") shell.page_listens = true;
  auto core = std::get<CoreHandle>(active)->lock();
  // The guard itself is moved into `lock_poisoned`, so `core` must not be used after this line.
  if (core.poisoned()) return CommandResult::error(lock_poisoned(std::move(core)));
  // The only way a path reaches the core's save_file: the user picked it just now.
  if (save_target) core->save_target = std::move(save_target);
  if (cmd == "register") core->sign_up_cancel = std::move(cancel);
  CommandResult result = app::dispatch(*core, cmd, args);
  // `core` is still locked here, so the handle is read under the same hold as the command that may
  // have changed it.
  if (result.ok() && core->client) set_window_title(shell.host, core->client->handle);
  return result;
}

}  // namespace

std::string sanitize_save_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '\0' || c == '/' || c == '\\') c = '_';
  // A name of dots alone has no other character to stop at and becomes empty. "../a" is ".._a" by
  // now and ends as "_a".
  out.erase(
      0, out.find_first_not_of('.') == std::string::npos ? out.size() : out.find_first_not_of('.'));
  return out;
}

std::string diagnostics_text(std::size_t accounts) {
  return std::string("Corvane ") + version + " on linux " + architecture + " \u00b7 " +
         std::to_string(accounts) + " account" + (accounts == 1 ? "" : "s") + "\n\n" + diag::dump();
}

CommandResult call_bridge(Shell& shell, std::string_view cmd, Json args,
                          std::shared_ptr<const api::Cancel> cancel) {
  std::optional<std::filesystem::path> save_target;
  if (cmd == "save_file") {
    const auto name = args.is_object() ? args.find("name") : args.end();
    const std::string suggested = args.is_object() && name != args.end() && name->is_string()
                                      ? name->get<std::string>()
                                      : "file";
    std::optional<std::filesystem::path> chosen =
        shell.host.save_dialog(sanitize_save_name(suggested));
    // A cancelled dialog ends the command here, before the active core is looked up or locked.
    if (!chosen) return CommandResult::value(nullptr);
    if (!args.is_object()) args = Json::object();
    // The text form may differ from the real path when its bytes aren't valid UTF-8; `save_target`
    // keeps the path itself.
    args["to"] = path_text(*chosen);
    save_target = std::move(chosen);
  }
  if (cmd == "link_preview" || cmd == "server_info") {
    try {
      return CommandResult::value(cmd == "link_preview" ? app::link_preview(args)
                                                        : app::server_info(args, cancel.get()));
    } catch (const Error& e) {
      return CommandResult::error(e.message());
    }
  }
  if (app::is_audio_command(cmd)) return app::audio_command(cmd, args);
  if (cmd == "diagnostics")
    return CommandResult::value(diagnostics_text(account_handles(shell.state).size()));
  try {
    // No value means the name isn't one of these commands, so the chain goes on; a JSON null is a
    // real answer and ends it.
    if (std::optional<Json> answer = app::global_command(cmd, args))
      return CommandResult::value(std::move(*answer));
  } catch (const Error& e) {
    return CommandResult::error(e.message());
  }
  if (auto answer = account_command(shell, cmd, args)) return std::move(*answer);
  if (auto answer = update_command(shell, cmd, args)) return std::move(*answer);
  return run_on_active(shell, cmd, args, std::move(save_target), std::move(cancel));
}

CommandResult call_command(Shell& shell, std::string_view cmd, Json args,
                           std::shared_ptr<const api::Cancel> cancel) {
  try {
    return call_bridge(shell, cmd, std::move(args), std::move(cancel));
  } catch (const std::exception& e) {
    return CommandResult::error(e.what());
  } catch (...) {
    // Reached by thrown objects not derived from std::exception, which carry no text to pass on.
    return CommandResult::error("the command ended abnormally");
  }
}

}  // namespace corvane::shell::lib
