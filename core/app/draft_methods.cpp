/*
 * Reads and stores message drafts by the core's profile folder, not through the client. Signed
 * out, reading gives an empty object.
 */
#include "core/app/args.h"
#include "core/app/drafts.h"
#include "core/app/methods.h"

namespace corvane::app {

namespace {

Json drafts(AppCore& core, const Json&) {
  if (!core.client) return Json::object();
  return read_drafts(core.folder);
}

Json set_draft_method(AppCore& core, const Json& args) {
  // Called only for its sign-in check, before any argument is read; the client it returns isn't
  // needed.
  signed_in(core);
  const std::string chat = text_arg(args, "chat");
  const std::string text = text_or_empty(args, "text");
  set_draft(core.folder, chat, text);
  return nullptr;
}

}  // namespace

std::span<const Method> draft_methods() {
  static constexpr Method rows[] = {
      {"drafts", drafts},
      {"set_draft", set_draft_method},
  };
  return rows;
}

}  // namespace corvane::app
