// The per-account core handle the interface talks to, and the result of one command.
//
// The shell keeps one `AppCore` per profile folder, behind that account's core mutex; every
// command runs on it through `dispatch` (dispatch.h). Values that cross to the interface are
// ordinary JSON (nlohmann's, whose objects keep their members in ascending key order); they
// meet the core's own `JsonValue` only through text.
//
// Threads: an `AppCore` is used by one thread at a time, under its account's core mutex.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/client/devices/approval.h"
#include "core/client/mod.h"

namespace corvane::app {

// Interface JSON. Its objects are ordered maps, so every object is written in ascending key
// order whoever builds it.
using Json = nlohmann::json;

struct AppCore {
  explicit AppCore(std::filesystem::path folder_) : folder(std::move(folder_)) {}

  std::optional<client::Client> client;  // absent: signed out
  std::filesystem::path folder;          // never changes
  // A device approval begun here with `start_approval` and not yet finished or cancelled.
  std::optional<client::devices::PendingApproval> approval;
  bool stream_open = false;  // changed only by `stream_state`
  // The last inbox pass of the shell's pump failed; the pump tells the page once when a pass
  // succeeds again, so a "no service" notice never outlives the fault.
  bool inbox_failing = false;
  // Why the profile in the folder didn't open (`open_profile`), while it stays unopened: the
  // account is then not signed out but unreadable, and the interface says so instead of
  // offering a fresh start.
  std::optional<std::string> open_failure;
  // Where the next `save_file` writes, as the user chose it in the shell's own save dialog;
  // an empty path asks for the Downloads folder under a free name. The shell sets it just
  // before it dispatches `save_file`, which takes it out whatever happens. The page never
  // decides where a file lands: a path it sends is not a choice the user made.
  std::optional<std::filesystem::path> save_target;
  // What gives up the next `register`: the shell makes one for each `register` the page sends
  // and sets it just before it dispatches that command, which takes it out whatever happens.
  // The shell keeps its own reference and sets it from its interface thread when the page
  // cancels, while the registration holds this core's mutex.
  std::shared_ptr<const api::Cancel> sign_up_cancel;
};

// A command's answer: a value for the interface, or an error that carries only its message.
class CommandResult {
 public:
  static CommandResult value(Json v) { return CommandResult(std::move(v), std::nullopt); }
  static CommandResult error(std::string text) { return CommandResult({}, std::move(text)); }

  bool ok() const { return !error_; }
  const Json& value() const { return value_; }
  const std::string& error() const { return *error_; }

 private:
  CommandResult(Json v, std::optional<std::string> e) : value_(std::move(v)), error_(std::move(e)) {}
  Json value_;
  std::optional<std::string> error_;
};

}  // namespace corvane::app
