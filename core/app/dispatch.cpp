/*
 * Finds a command's handler in one table merged from all the method groups, runs it on the given
 * core and turns the outcome into a value or an error text. Stream methods pass an account check
 * first, inside the same `try`, so a refusal comes back like any handler's error.
 */
#include "core/app/dispatch.h"

#include <string>
#include <unordered_map>

#include "core/app/methods.h"
#include "core/diag.h"
#include "core/error.h"

namespace corvane::app {

namespace {

using Table = std::unordered_map<std::string_view, Handler>;

const Table& table() {
  // Built once, on first use, then only read. `emplace` keeps the first row of a repeated name, so
  // names must differ across groups. The keys are views: the rows' names must outlive the table.
  static const Table rows = [] {
    Table t;
    for (auto group : {account_methods(), chat_methods(), contact_methods(), group_methods(),
                       stream_methods(), draft_methods(), file_methods()})
      for (const Method& m : group) t.emplace(m.name, m.handler);
    return t;
  }();
  return rows;
}

bool is_stream_method(std::string_view m) {
  return m == "stream_items" || m == "stream_state" || m == "presence_frame" ||
         m == "resume_presence";
}

}  // namespace

bool has_method(std::string_view method) { return table().contains(method); }

void stream_guard(const AppCore& core, std::string_view method, const Json& args) {
  // A call that names no account passes; only a text that differs from the signed-in id is
  // refused.
  if (!args.is_object()) return;
  const auto it = args.find("account");
  if (it == args.end() || !it->is_string()) return;
  if (core.client && it->get<std::string>() == core.client->id) return;
  diag::log("stream: ignored " + std::string(method) + " meant for another account");
  throw Error::literal("that stream belongs to another account");
}

CommandResult dispatch(AppCore& core, std::string_view method, const Json& args) {
  const auto row = table().find(method);
  if (row == table().end())
    return CommandResult::error("unknown command " + quoted(method));
  try {
    if (is_stream_method(method)) stream_guard(core, method, args);
    return CommandResult::value(row->second(core, args));
  } catch (const Error& e) {
    return CommandResult::error(e.message());
  } catch (const Defect& d) {
    // A broken invariant stops this command only; its detail is for the log, not the user.
    diag::log("defect in " + std::string(method) + ": " + d.what());
    return CommandResult::error("something went wrong inside Corvane; the details are in its log");
  }
}

}  // namespace corvane::app
