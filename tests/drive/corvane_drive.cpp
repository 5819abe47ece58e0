// corvane-drive: one account's core behind a line protocol, so end-to-end tests can drive the
// dispatcher the way the interface does, in a process of its own that can be stopped and
// started again on the same profile folder.
//
//   corvane-drive --profile DIR
//
// At start it opens the folder's profile (a folder without one stays signed out). Then it reads
// one JSON object per line from standard input, {"cmd": NAME, "args": ARGS}, runs the command
// and writes exactly one line to standard output, flushed: {"ok": VALUE} or {"error": TEXT}.
// A line that isn't a JSON object with a string "cmd" gets an error line and the driver goes
// on. At the end of its input it exits 0. Diagnostics go to standard error.
//
// Beside the commands it runs the call tick every 40 ms, as the desktop program's pump does,
// skipping a round while a command holds the core. What the ticks produce is kept until the
// caller asks with the driver's own line {"cmd": "pumped_updates"}, which answers the update
// objects in order and forgets them. At the end of its input it hangs up a call in progress
// and waits for the call's engine to end, as the desktop program does when it quits.
//
// It uses nothing but the folder, the arguments of the commands and the environment: no switch
// of its own changes how the core behaves.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/app/core.h"
#include "core/app/dispatch.h"
#include "core/app/session.h"
#include "core/calls/engine/engine.h"
#include "core/diag.h"

namespace {

using corvane::app::Json;

// Replacement characters stand in for bytes that aren't UTF-8, so one odd text can't cost the
// caller its answer line.
std::string line_of(const Json& reply) {
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json error_reply(std::string text) { return Json{{"error", std::move(text)}}; }

Json run_line(corvane::app::AppCore& core, std::string_view line) {
  Json request = Json::parse(line, nullptr, false);
  if (request.is_discarded()) return error_reply("that line isn't JSON");
  if (!request.is_object()) return error_reply("that line isn't a JSON object");
  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string())
    return error_reply("that line has no \"cmd\" text");
  const auto args = request.find("args");
  const Json no_args = Json::object();
  try {
    const corvane::app::CommandResult result = corvane::app::dispatch(
        core, cmd->get_ref<const std::string&>(), args == request.end() ? no_args : *args);
    if (!result.ok()) return error_reply(result.error());
    return Json{{"ok", result.value()}};
  } catch (const std::exception& e) {
    // The dispatcher answers every failure it knows; anything else still ends only this
    // command, and the caller learns of it on the command's own line.
    return error_reply(std::string("the command failed unexpectedly: ") + e.what());
  }
}

int usage() {
  std::cerr << "usage: corvane-drive --profile DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--profile" && i + 1 < argc && argv[i + 1][0] != '\0') {
      folder = argv[++i];
    } else {
      return usage();
    }
  }
  if (folder.empty()) return usage();

  // A reader that went away must end the driver through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::cerr << "corvane-drive: can't make " << folder << ": " << ec.message() << "\n";
    return 1;
  }

  corvane::app::AppCore core(folder);
  // A profile that doesn't load leaves the driver signed out, as the shell does; the caller
  // sees that in the commands' answers.
  if (const auto opened = corvane::app::open_profile(core); !opened.ok())
    std::cerr << "corvane-drive: the profile didn't open: " << opened.error() << "\n";

  std::mutex core_mutex;
  std::mutex pumped_mutex;
  Json pumped = Json::array();
  std::atomic<bool> ending{false};
  std::thread ticker([&] {
    auto next = std::chrono::steady_clock::now();
    while (!ending) {
      next += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(next);
      std::unique_lock lock(core_mutex, std::try_to_lock);
      if (!lock) continue;
      Json updates;
      try {
        updates = corvane::app::call_tick(core);
      } catch (const std::exception& e) {
        corvane::diag::log(std::string("defect in the call tick: ") + e.what());
        continue;
      }
      lock.unlock();
      std::lock_guard keep(pumped_mutex);
      for (Json& update : updates) pumped.push_back(std::move(update));
    }
  });

  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    Json reply;
    const Json request = Json::parse(line, nullptr, false);
    if (request.is_object() && request.value("cmd", Json()) == "pumped_updates") {
      std::lock_guard keep(pumped_mutex);
      reply = Json{{"ok", std::exchange(pumped, Json::array())}};
    } else {
      std::lock_guard lock(core_mutex);
      reply = run_line(core, line);
    }
    std::cout << line_of(reply) << '\n' << std::flush;
    if (!std::cout) {
      status = 1;
      break;
    }
  }
  ending = true;
  ticker.join();
  // As the desktop program ends: a call in progress is hung up, and its engine closes its
  // connections and its sound before the process ends under it.
  corvane::app::end_call(core);
  core.client.reset();
  if (corvane::calls::engine::wait_for_engines(std::chrono::seconds(10)) > 0)
    std::cerr << "corvane-drive: a call engine was still closing at the end\n";
  return status;
}
