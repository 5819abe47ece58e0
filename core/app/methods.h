// The method table, in groups: each group's rows live in their own file.
//
// A row names a method and its handler. The handler reads its arguments and checks the
// signed-in state in its own order, does the work and answers the interface value; a failure
// is thrown as `corvane::Error` and reaches the interface as its message, unchanged.
#pragma once

#include <span>
#include <string_view>

#include "core/app/core.h"

namespace corvane::app {

using Handler = Json (*)(AppCore& core, const Json& args);

struct Method {
  std::string_view name;
  Handler handler;
};

std::span<const Method> account_methods();  // account, devices, backup, moves
std::span<const Method> chat_methods();     // chats and messages
std::span<const Method> contact_methods();  // contacts, profiles, presence, verification, handles
std::span<const Method> group_methods();
std::span<const Method> stream_methods();   // the live stream, presence frames, sync, calls
std::span<const Method> draft_methods();
std::span<const Method> file_methods();     // previews, files and notes

}  // namespace corvane::app
